#pragma once
// Sets the process's file-creation mask for the life of the object, so a test sees the
// modes a component asks for; the previous mask comes back at the end.
#include <sys/stat.h>

namespace vigil::test_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace vigil::test_support
