// The list of temporary files: nodes claimed with an atomic flag, each
// holding one path while it is "live".
#include "temporary_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

namespace zavi {
namespace {

struct Node {
  std::atomic<bool> claimed{false};  // a thread is writing or holds the node
  std::atomic<bool> live{false};     // `path` names a file on the list
  std::size_t capacity = 0;
  char* path = nullptr;
  Node* next = nullptr;
};

std::atomic<Node*> head{nullptr};

// A node with room for `size` bytes, claimed by the caller.
Node* claimNode(std::size_t size) {
  for (Node* node = head.load(std::memory_order_acquire); node != nullptr; node = node->next) {
    bool expected = false;
    if (node->capacity >= size && !node->claimed.load(std::memory_order_relaxed) &&
        node->claimed.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      return node;
    }
  }
  Node* node = new Node;
  node->capacity = size < 128 ? 128 : size;
  node->path = new char[node->capacity];
  node->claimed.store(true, std::memory_order_relaxed);
  Node* first = head.load(std::memory_order_relaxed);
  do {
    node->next = first;
  } while (!head.compare_exchange_weak(first, node, std::memory_order_release, std::memory_order_relaxed));
  return node;
}

void removeOnCrash(int signal) {
  removeTemporaryFiles();
  // SA_RESETHAND restored the default action: raised again, it ends the
  // process as the signal would have.
  ::raise(signal);
}

}  // namespace

void noteTemporaryFile(std::string_view path) {
  Node* node = claimNode(path.size() + 1);
  std::memcpy(node->path, path.data(), path.size());
  node->path[path.size()] = '\0';
  node->live.store(true, std::memory_order_release);
}

void forgetTemporaryFile(std::string_view path) {
  for (Node* node = head.load(std::memory_order_acquire); node != nullptr; node = node->next) {
    if (!node->live.load(std::memory_order_acquire)) continue;
    if (std::strlen(node->path) != path.size() || std::memcmp(node->path, path.data(), path.size()) != 0) continue;
    node->live.store(false, std::memory_order_release);
    node->claimed.store(false, std::memory_order_release);
    return;
  }
}

void removeTemporaryFile(const std::string& path) {
  ::unlink(path.c_str());
  forgetTemporaryFile(path);
}

int removeTemporaryFiles() noexcept {
  int removed = 0;
  for (Node* node = head.load(std::memory_order_acquire); node != nullptr; node = node->next) {
    if (node->live.load(std::memory_order_acquire) && ::unlink(node->path) == 0) ++removed;
  }
  return removed;
}

void removeTemporaryFilesOnCrash() {
  struct sigaction action {};
  action.sa_handler = removeOnCrash;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer reports these signals itself; a handler of ours would take
  // its report away.
  for (int signal : {SIGABRT}) ::sigaction(signal, &action, nullptr);
#else
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS}) ::sigaction(signal, &action, nullptr);
#endif
}

}  // namespace zavi
