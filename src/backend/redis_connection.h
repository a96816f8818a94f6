// One TCP connection to the Redis server, the record that the dialler, the
// command-connection pool and the subscriptions share, and the timed reads
// and writes they do on it. Internal to the client.
//
// Time-outs are watched per event loop rather than with a timer per
// operation: each operation in flight registers its deadline (DeadlineWatch),
// and one ticker per loop, running only while operations are in flight,
// cancels the socket of any operation past its deadline. That keeps timer
// syscalls and allocations off the path of every push. A deadline is noticed
// within one tick (50 ms) after it passed. A time-out cancels the operation,
// and the bytes it already moved are kept: what was read stays in the
// connection's reader.
#pragma once

#include <array>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "asio_compat.h"
#include "backend/resp.h"
#include "expected.h"
#include "unique_function.h"

namespace zavi::backend::detail {

using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;

struct Connection {
  Connection(asio::ip::tcp::socket s, asio::ip::tcp family, std::string endpoints,
             const ReplyReaderOptions& readerOptions = {})
      : socket(std::move(s)), protocol(family), names(std::move(endpoints)), reader(readerOptions) {}

  asio::ip::tcp::socket socket;
  asio::ip::tcp protocol;
  std::string names;  // "127.0.0.1:54321->127.0.0.1:6379", for error texts
  ReplyReader reader;
  Clock::time_point lastUsed{};
  std::array<char, 8192> buffer{};
};

// Registers one operation on `socket` with `deadline` for as long as it
// lives; once the deadline has passed, the socket's operations are cancelled
// and expired() says so. Made and destroyed on the thread of the loop that
// runs `socket`'s completions. For the operations below and for connects.
class DeadlineWatch {
 public:
  DeadlineWatch(asio::ip::tcp::socket& socket, Clock::time_point deadline);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  bool expired() const { return io_.expired; }

  // An entry of the loop's circular list of watched operations.
  struct Entry {
    Clock::time_point deadline;
    asio::ip::tcp::socket* socket = nullptr;
    bool expired = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

 private:
  Entry io_;
};

// The reason for an I/O error code in lower case, as the system words it
// ("connection refused").
std::string describeIoError(const asio::error_code& ec);

// Whether a connection that sat unused is fit for a command, found without
// blocking and without consuming anything: it is not when it sat for longer
// than `idleTimeout` since `lastUsed` (not looked at then), or the server
// closed it meanwhile (a restart, its client time-out) or wrote to it.
struct IdleState {
  enum class Kind { Open, Expired, Closed, UnreadData } kind = Kind::Open;
  std::string unread;  // for UnreadData: the bytes waiting (up to one buffer)
};
IdleState peekIdle(Connection& c, Clock::duration idleTimeout);

// Hands the socket to `executor`'s loop, so that its completions run where
// the using coroutine runs. Nothing when it is there already. On failure the
// socket is left closed and its next operation reports it.
void moveToExecutor(Connection& c, const Executor& executor);

// Closes a connection that is not to be used again so that the server
// closes first: a "quit" is sent without blocking and the connection is
// kept, on its own loop, until the server ends it (or `timeout` passes).
// The side that closes first holds the connection's TIME_WAIT for a minute;
// on this side every such entry takes an ephemeral port that each later
// connect has to search past, which a subscription per upload makes a cost
// of every upload. The server's side holds it under its listening port
// instead. All of it runs on the socket's loop, after what that loop is
// doing now; when the "quit" cannot be sent at once, the connection is
// closed there and then. Call it on any thread.
void closeServerFirst(std::unique_ptr<Connection> c, Clock::duration timeout) noexcept;

// Takes a connection handed back for reuse; returns it when it has no room
// for it, and it is then closed. Called on the connection's loop.
using KeepConnection = UniqueFunction<std::unique_ptr<Connection>(std::unique_ptr<Connection>)>;

// Ends the subscription on `c` so that the connection can serve another:
// "unsubscribe" is sent without blocking, what the server sent before it
// took that is read and dropped, and once the server answers that the
// connection holds no subscription (and nothing follows the answer) the
// connection goes to `keep`; one `keep` returns is closed as by
// closeServerFirst. An error, any other end, or no answer within `timeout`
// closes it. Runs on the socket's loop, after what that loop is doing now;
// call it on any thread.
void unsubscribeForReuse(std::unique_ptr<Connection> c, Clock::duration timeout, KeepConnection keep) noexcept;

// Writes all of `bytes` within `timeout`. Errors: "write tcp A->B: i/o
// timeout" (Timeout), "write tcp A->B: REASON" (Network). `bytes` must stay
// valid until it completes. The socket must be on the calling loop.
Task<Expected<void>> writeBytes(Connection& c, std::string_view bytes, Clock::duration timeout);

// The next raw reply line within `timeout` (see ReplyReader::nextLine).
// Errors: "read tcp A->B: i/o timeout" (Timeout), "EOF" or "read tcp A->B:
// REASON" (Network), the reader's errors (Other).
Task<Expected<std::string>> readLine(Connection& c, Clock::duration timeout);

// The next whole reply, read until `deadline`; errors as readLine's.
Task<Expected<Reply>> readReply(Connection& c, Clock::time_point deadline);

}  // namespace zavi::backend::detail
