// Blocking RESP connections and the scripted / instant fake backend.
#include "support/fake_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "backend/messages.h"

namespace zavi::test {
namespace {

// Works as a Redis client on loopback that takes task messages from a list and publishes results
// on a channel, over blocking sockets. A command is sent whole, then its reply is parsed from the
// received bytes; failures become exceptions, and fail reads errno, so it must run before another
// call changes it. Scripted calls use two long-lived connections, while serve repeats the
// take-and-publish steps on a thread with two connections of its own, so replies of the two paths
// never mix. stop ends that thread with an atomic flag and a join.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("fake backend: " + what + ": " + std::strerror(errno));
}

}  // namespace

BlockingRedis::BlockingRedis(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd_.isOpen()) fail("socket");
  timeval tv{};
  // Splits the time-out into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
  // 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
}

void BlockingRedis::send(std::initializer_list<std::string_view> args) {
  // sendAll returns the error number, so it is put into errno for fail to print.
  if (int err = sendAll(fd_.get(), backend::encodeCommand(args)); err != 0) {
    errno = err;
    fail("send");
  }
}

backend::Reply BlockingRedis::readReply() {
  for (;;) {
    // Parsing comes before recv, so a reply that arrived together with an earlier one is returned
    // without waiting on the socket.
    auto reply = reader_.next();
    if (!reply) throw std::runtime_error("fake backend: " + reply.error().message);
    if (*reply) return std::move(**reply);
    char buffer[16384];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("recv");
    if (n == 0) throw std::runtime_error("fake backend: redis closed the connection");
    reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

backend::Reply BlockingRedis::command(std::initializer_list<std::string_view> args) {
  send(args);
  return readReply();
}

// taker_ gets 60 seconds because its socket stays silent while BLPOP waits; a longer takeTask wait
// would make recv time out and throw.
FakeBackend::FakeBackend(std::uint16_t redisPort, std::string queueKey, std::string channel)
    : port_(redisPort),
      queueKey_(std::move(queueKey)),
      channel_(std::move(channel)),
      taker_(redisPort, std::chrono::seconds(60)),
      publisher_(redisPort) {}

FakeBackend::~FakeBackend() { stop(); }

std::optional<std::string> FakeBackend::takeTask(std::chrono::seconds timeout) {
  // BLPOP reads 0 as "wait for ever", so zero and negative time-outs become 1.
  std::string seconds = std::to_string(std::max<long long>(timeout.count(), 1));
  backend::Reply reply = taker_.command({"blpop", queueKey_, seconds});
  // A popped task arrives as the pair key, value; the nil reply of a BLPOP time-out fails this
  // test.
  if (reply.type != backend::Reply::Type::Array || reply.elements.size() != 2) return std::nullopt;
  return reply.elements[1].text;
}

long long FakeBackend::publish(std::string_view payload) {
  backend::Reply reply = publisher_.command({"publish", channel_, payload});
  return reply.integer;
}

long long FakeBackend::subscribers() {
  backend::Reply reply = publisher_.command({"pubsub", "numsub", channel_});
  if (reply.elements.size() != 2) return 0;
  return reply.elements[1].integer;
}

void FakeBackend::serve(std::function<std::string(const std::string& task)> respond) {
  // Assigning to a thread that is still joinable would terminate the program, so an earlier server
  // is joined first. stop leaves stopping_ true, hence the reset before the new thread starts.
  stop();
  stopping_ = false;
  server_ = std::thread([this, respond = std::move(respond)] {
    BlockingRedis taker(port_, std::chrono::seconds(5));
    BlockingRedis publisher(port_);
    while (!stopping_) {
      // The one-second wait lets the loop look at stopping_ again while the queue is empty, and
      // stays below the 5-second socket time-out.
      backend::Reply reply = taker.command({"blpop", queueKey_, "1"});
      if (reply.type != backend::Reply::Type::Array || reply.elements.size() != 2) continue;
      publisher.command({"publish", channel_, respond(reply.elements[1].text)});
    }
  });
}

void FakeBackend::stop() {
  stopping_ = true;
  if (server_.joinable()) server_.join();
}

std::string FakeBackend::successFor(const std::string& task) {
  backend::Image image;
  (void)backend::decodeImage(task, image);
  backend::Result result;
  result.Id = image.Id;
  result.Success = true;
  return backend::encodeResult(result);
}

}  // namespace zavi::test
