// The one translation unit that compiles Asio's implementation, so the rest of
// the code includes only Asio's declarations (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
