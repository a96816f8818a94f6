// The build's version, compiled into this one file (the build defines
// ZAVI_VERSION for it alone, so a new version recompiles nothing else).
#include "version.h"

#ifndef ZAVI_VERSION
#define ZAVI_VERSION "unknown"
#endif

namespace zavi {

std::string_view buildVersion() { return ZAVI_VERSION; }

}  // namespace zavi
