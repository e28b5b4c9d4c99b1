#pragma once
// One kernel-log rule's regular expression, compiled once with PCRE2 (JIT where the
// library has it). The dialect is a backtracking one: lookaround, backreferences, lazy
// quantifiers, named groups including (?P<name>...), POSIX classes; case-sensitive; "."
// does not match a line end; \d, \w and \s are ASCII; "$" matches only at the very end;
// a line is searched as UTF-8 characters, and bytes that are not valid UTF-8 never match a
// character. A search is unanchored.
//
// Every search runs under match, depth and heap limits, so that a pattern that backtracks
// without end against a long line gives up (kLimit) instead of stalling the caller.
#include <absl/status/statusor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace vigil {

class KlogPattern {
 public:
  enum class Result { kMatch, kNoMatch, kLimit, kError };

  // Backtracking steps one search may take (JIT and interpreter count alike enough), and
  // the nesting depth and heap (KiB) the interpreter may use.
  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 10'000;
  static constexpr uint32_t kHeapLimitKiB = 8 * 1024;

  // The error text names the offset and the reason, as PCRE2 gives them.
  static absl::StatusOr<std::unique_ptr<KlogPattern>> Compile(const std::string& pattern);
  ~KlogPattern();
  KlogPattern(const KlogPattern&) = delete;
  KlogPattern& operator=(const KlogPattern&) = delete;

  // Searches `subject` anywhere. Safe to call from several threads at once.
  Result Search(std::string_view subject) const;
  bool jit() const { return jit_; }

  // Whether this PCRE2 has a JIT compiler for this machine.
  static bool JitAvailable();

 private:
  KlogPattern(pcre2_real_code_8* code, bool jit) : code_(code), jit_(jit) {}
  pcre2_real_code_8* code_;
  bool jit_;
};

}  // namespace vigil
