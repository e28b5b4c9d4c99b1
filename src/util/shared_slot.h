#pragma once
// A shared pointer that one task replaces while others read it: readers get the old or
// the new object, whole. A plain mutex guards the pointer itself (the copy is a reference
// count change); unlike std::atomic<std::shared_ptr> in this standard library, it is
// understood by ThreadSanitizer.
#include <memory>
#include <mutex>

namespace vigil {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> p) : p_(std::move(p)) {}
  SharedSlot(const SharedSlot& o) : p_(o.load()) {}
  SharedSlot& operator=(const SharedSlot& o) {
    store(o.load());
    return *this;
  }

  std::shared_ptr<T> load() const {
    std::lock_guard lk(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) const { exchange(std::move(p)); }
  // The previous object is released outside the lock.
  std::shared_ptr<T> exchange(std::shared_ptr<T> p) const {
    std::lock_guard lk(mu_);
    p_.swap(p);
    return p;
  }

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<T> p_;
};

}  // namespace vigil
