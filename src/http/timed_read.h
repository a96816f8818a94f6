// Reads that give up at a deadline, for the bounded waits of a connection
// (ConnectionOptions). Only connections with a bound set come here: each
// call makes a timer of its own for as long as it waits, and nothing is kept
// between calls, so an idle connection without a bound holds no timer.
// Internal to the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include "asio_compat.h"
#include "http/socket_transport.h"
#include "http/transport.h"

namespace zavi::http {

using DeadlineClock = std::chrono::steady_clock;

// socket.async_read_some into `out`, unless `deadline` passes first. The
// bytes read; 0 at the end of the stream, on an error or at the deadline.
Task<std::size_t> readSomeBefore(ConnectionSocket& socket, std::span<char> out,
                                 DeadlineClock::time_point deadline);

// transport.readMore(maxBytes), unless `deadline` passes first; false then.
Task<bool> readMoreBefore(Transport& transport, std::size_t maxBytes, DeadlineClock::time_point deadline);

}  // namespace zavi::http
