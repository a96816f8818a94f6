// The scripted fake Redis server: an accept thread, one script thread per
// connection, and a small parser for the client's command arrays.
#include "support/fake_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace zavi::test {
namespace {

using Clock = std::chrono::steady_clock;

// Parses one "*N\r\n($len\r\nbytes\r\n){N}" at the front of `buffer`.
// Returns the bytes consumed (0 = incomplete, npos = not a command).
std::size_t parseCommand(std::string_view buffer, FakeCommand& out) {
  // Each call parses from the start of the buffer and keeps no state between calls, so a partial
  // command is simply tried again once more bytes have come. For "*1\r\n$4\r\nPING\r\n" it returns
  // 14: 4 bytes of array header, 4 of length line, 6 of data with its CRLF.
  constexpr std::size_t kBad = std::string_view::npos;
  std::size_t pos = 0;
  auto readNumber = [&](char type, std::size_t& value) -> int {  // 1 ok, 0 more, -1 bad
    std::size_t eol = buffer.find("\r\n", pos);
    if (eol == std::string_view::npos) return 0;
    if (buffer[pos] != type) return -1;
    auto [ptr, ec] = std::from_chars(buffer.data() + pos + 1, buffer.data() + eol, value);
    // The digits must run right up to the CRLF, so "$4x\r\n" is rejected rather than read as 4.
    if (ec != std::errc() || ptr != buffer.data() + eol) return -1;
    pos = eol + 2;
    return 1;
  };
  if (buffer.empty()) return 0;
  std::size_t count = 0;
  int r = readNumber('*', count);
  if (r <= 0) return r == 0 ? 0 : kBad;
  FakeCommand command;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos >= buffer.size()) return 0;
    std::size_t length = 0;
    r = readNumber('$', length);
    if (r <= 0) return r == 0 ? 0 : kBad;
    // The two extra bytes are the CRLF after the data: a length of 4 needs 6 bytes in the buffer
    // before the element is taken.
    if (buffer.size() - pos < length + 2) return 0;
    if (buffer.substr(pos + length, 2) != "\r\n") return kBad;
    command.args.emplace_back(buffer.substr(pos, length));
    pos += length + 2;
  }
  command.raw = std::string(buffer.substr(0, pos));
  // The caller's command is written only once the whole array has parsed; on 0 or npos it stays
  // untouched.
  out = std::move(command);
  return pos;
}

}  // namespace

std::string fakeSubscribeReply(std::string_view channel, int count) {
  return "*3\r\n$9\r\nsubscribe\r\n$" + std::to_string(channel.size()) + "\r\n" + std::string(channel) + "\r\n:" +
         std::to_string(count) + "\r\n";
}

std::string fakeUnsubscribeReply(std::string_view channel, int count) {
  return "*3\r\n$11\r\nunsubscribe\r\n$" + std::to_string(channel.size()) + "\r\n" + std::string(channel) +
         "\r\n:" + std::to_string(count) + "\r\n";
}

std::string fakeMessage(std::string_view channel, std::string_view payload) {
  // Both lengths are byte counts, so a payload may itself contain CRLF or zero bytes.
  return "*3\r\n$7\r\nmessage\r\n$" + std::to_string(channel.size()) + "\r\n" + std::string(channel) + "\r\n$" +
         std::to_string(payload.size()) + "\r\n" + std::string(payload) + "\r\n";
}

std::optional<FakeCommand> FakeRedisConnection::readCommand(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    FakeCommand command;
    // Parsing comes before the clock and the socket are looked at: one read may have brought
    // several commands, and the later ones must be returned without waiting for new bytes.
    std::size_t used = parseCommand(buffer_, command);
    if (used == std::string_view::npos) return std::nullopt;
    if (used > 0) {
      buffer_.erase(0, used);
      server_.record(index_, command);
      return command;
    }
    // Recomputed on every pass, so partial reads and interrupted polls use up one shared time
    // limit instead of restarting it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool FakeRedisConnection::waitForClose(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return true;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    FakeCommand command;
    // Ends on 0, when no whole command is left. Bytes that are no command stop the parsing but not
    // the wait for the close.
    while (std::size_t used = parseCommand(buffer_, command)) {
      if (used == std::string_view::npos) break;
      buffer_.erase(0, used);
      server_.record(index_, command);
    }
  }
}

// Shuts down without closing, because the descriptor belongs to the server's fds_, which closes it
// later.
void FakeRedisConnection::closeNow() { ::shutdown(fd_, SHUT_RDWR); }

void FakeRedisConnection::write(std::string_view bytes) {
  (void)sendAll(fd_, bytes);  // a client that went away gets no more bytes
}

FakeRedis::FakeRedis(Script script, std::uint16_t port) : script_(std::move(script)) {
  listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_.get(), 128) != 0) {
    throw std::runtime_error("FakeRedis: cannot listen on port " + std::to_string(port));
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("FakeRedis: pipe failed");
  wakeReadFd_.reset(wake[0]);
  wakeWriteFd_.reset(wake[1]);
  // Started last: the loop polls the listening socket and the wake pipe, and a throw above must
  // not leave a joinable thread behind.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeRedis::~FakeRedis() {
  {
    // Shutting the sockets down wakes scripts blocked in poll or read. The lock is released before
    // the joins, since a script may still need it in record().
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const FileDescriptor& fd : fds_) ::shutdown(fd.get(), SHUT_RDWR);
  }
  char byte = 0;
  (void)::write(wakeWriteFd_.get(), &byte, 1);
  // The accept thread is joined first because it appends to threads_; after that the list can no
  // longer change and is walked without the lock.
  acceptThread_.join();
  for (auto& t : threads_) t.join();
}

void FakeRedis::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_.get(), POLLIN, 0}, {wakeReadFd_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    FileDescriptor accepted(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.isOpen()) continue;
    std::lock_guard lock(mutex_);
    // A connection accepted after the destructor's shutdown pass would be missed by it, and its
    // script could hold up the join; it is dropped here instead.
    if (stopping_) return;
    const int fd = accepted.get();
    std::size_t index = fds_.size();
    // The descriptor stays open here even after its script ends, so its number is not reused while
    // the destructor may still shut it down.
    fds_.push_back(std::move(accepted));
    threads_.emplace_back([this, fd, index] {
      FakeRedisConnection connection(*this, fd, index);
      script_(connection);
      ::shutdown(fd, SHUT_RDWR);
    });
    changed_.notify_all();
  }
}

void FakeRedis::record(std::size_t index, const FakeCommand& command) {
  std::lock_guard lock(mutex_);
  // Commands from all connections share this list, in the order their script threads took the
  // lock.
  commands_.emplace_back(index, command);
  changed_.notify_all();
}

std::size_t FakeRedis::connectionCount() const {
  std::lock_guard lock(mutex_);
  return fds_.size();
}

std::vector<std::pair<std::size_t, FakeCommand>> FakeRedis::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool FakeRedis::waitForCommands(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts commands that scripts have read, over all connections; bytes no script has read yet do
  // not count.
  return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

}  // namespace zavi::test
