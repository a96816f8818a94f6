// The explaining helper: a request socket, one child per request.
#include "failure_explainer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "file_descriptor.h"
#include "log.h"
#include "system_error.h"

namespace zavi::worker {
namespace {

constexpr size_t kMaxRequest = 16 * 1024;
constexpr size_t kMaxAnswer = 4096;
constexpr char kFailed = 'F';
constexpr char kSucceeded = 'S';

// The worker's end of the request socket; -1 without a helper.
int requestSocket = -1;
std::mutex requestMutex;

// Receives one request and the descriptor its answer goes to. Returns false
// when the worker has gone (end of file) or the socket failed.
bool receiveRequest(int socket, std::string& request, int& answerFd) {
  char buffer[kMaxRequest];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  for (;;) {
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    answerFd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&answerFd, CMSG_DATA(c), sizeof(int));
      }
    }
    if (answerFd < 0) continue;  // a request without its answer channel cannot be served
    request.assign(buffer, static_cast<size_t>(n));
    return true;
  }
}

[[noreturn]] void runHelper(int socket, const ExplainFunction& explain) {
  // The worker's stop signals are for the worker; the helper ends when its
  // request socket closes, or with the worker.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
  }
  std::string request;
  int answerFd = -1;
  while (receiveRequest(socket, request, answerFd)) {
    const FileDescriptor answer(answerFd);  // the child's copy is all the worker waits on
    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(socket);
      // The worker logs the task; what libraries print while it runs
      // again is no new information.
      if (null >= 0) ::dup2(null, STDERR_FILENO);
      size_t split = request.find('\0');
      std::string path = request.substr(0, split);
      std::string mimeType = split == std::string::npos ? std::string() : request.substr(split + 1);
      std::optional<std::string> reason = explain(path, mimeType);
      // A worker that stopped waiting gets no answer; nothing else to do.
      const std::string text = reason ? std::string(1, kFailed) + *reason : std::string(1, kSucceeded);
      (void)writeAll(answer.get(), std::string_view(text).substr(0, kMaxAnswer));
      ::_exit(0);
    }
  }
  ::_exit(0);
}

}  // namespace

bool startFailureExplainer(ExplainFunction explain) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    log::writeDiagnostic("failure explainer not started: " + systemError("socketpair", "", errno).message);
    return false;
  }
  FileDescriptor workerEnd(sockets[0]);
  const FileDescriptor helperEnd(sockets[1]);
  pid_t helper = ::fork();
  if (helper < 0) {
    log::writeDiagnostic("failure explainer not started: " + systemError("fork", "", errno).message);
    return false;
  }
  if (helper == 0) {
    workerEnd.reset();
    runHelper(helperEnd.get(), explain);
  }
  requestSocket = workerEnd.release();
  return true;
}

std::optional<Explanation> explainFailure(const std::string& path, const std::string& mimeType,
                                          std::chrono::milliseconds timeout) {
  if (requestSocket < 0) return std::nullopt;
  std::string request = path + '\0' + mimeType;
  if (request.size() > kMaxRequest) return std::nullopt;
  int answer[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, answer) != 0) return std::nullopt;
  const FileDescriptor reading(answer[0]);
  FileDescriptor childEnd(answer[1]);  // passed to the helper's child

  iovec io{request.data(), request.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &answer[1], sizeof(int));
  ssize_t sent;
  {
    std::lock_guard lock(requestMutex);
    do {
      sent = ::sendmsg(requestSocket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  }
  childEnd.reset();
  if (sent < 0) return std::nullopt;

  // The child writes its whole answer and exits; read to the end.
  std::string reply;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{reading.get(), POLLIN, 0};
    int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[kMaxAnswer];
    ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Explanation explanation;
      if (reply.empty()) {
        explanation.crashed = true;
      } else if (reply[0] == kFailed) {
        explanation.reason = reply.substr(1);
      }
      return explanation;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace zavi::worker
