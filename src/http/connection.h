// One connection's life: read a request, run the route table, frame the
// answer, and again for keep-alive, until either side closes. Internal to
// the server.
#pragma once

#include <memory>
#include <string>

#include "http/socket_transport.h"

#include "asio_compat.h"
#include "http/connection_options.h"
#include "http/loop_load.h"
#include "http/router.h"

namespace zavi::http {

// Serves `socket` on `loop` (where it is registered) until it closes; safe
// from any thread. While the connection waits for its next request it
// holds no read buffer, no request state and no coroutine frame. Never
// throws while serving: a fault inside a handler is logged with the
// client's address, the request and the stack that threw it
// (fault_log.h), and the connection is closed without an answer.
// `load`, when given, is the loop's: the caller has counted the connection
// in it as open and busy; the connection takes those counts back as it
// goes idle and closes. `options`, when given, bounds the waits, names the
// observer and says when the server stops (connection_options.h).
void startConnection(asio::io_context& loop, ConnectionSocket socket, std::shared_ptr<const Router> router,
                     std::string remoteAddress, std::shared_ptr<LoopLoad> load = nullptr,
                     std::shared_ptr<const ConnectionOptions> options = nullptr);

}  // namespace zavi::http
