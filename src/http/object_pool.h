// A free list of objects that keep their storage between uses. The server
// keeps one per thread for the state of connections that are serving a
// request: their strings and vectors keep their capacity, so a busy server
// stops allocating for them.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace zavi::http {

template <typename T, std::size_t kMaxFree>
class ObjectPool {
 public:
  // A free object, or a new one when none is.
  std::unique_ptr<T> take() {
    if (free_.empty()) return std::make_unique<T>();
    std::unique_ptr<T> object = std::move(free_.back());
    free_.pop_back();
    return object;
  }
  // Keeps `object` for the next take(), unless kMaxFree are kept already.
  void give(std::unique_ptr<T> object) {
    if (free_.size() < kMaxFree) free_.push_back(std::move(object));
  }

 private:
  std::vector<std::unique_ptr<T>> free_;
};

}  // namespace zavi::http
