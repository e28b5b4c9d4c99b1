#include "heartbeat/klog_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vigil {
namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// The limits every search runs under; read-only once made, so shared by all threads.
pcre2_match_context* Limits() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, KlogPattern::kMatchLimit);
    pcre2_set_depth_limit(c, KlogPattern::kDepthLimit);
    pcre2_set_heap_limit(c, KlogPattern::kHeapLimitKiB);
    return c;
  }();
  return ctx;
}

// Match data is per thread: a search only asks whether there is a match, one pair is
// enough.
struct MatchData {
  pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
  ~MatchData() { pcre2_match_data_free(md); }
};

}  // namespace

bool KlogPattern::JitAvailable() {
  uint32_t jit = 0;
  return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit == 1;
}

absl::StatusOr<std::unique_ptr<KlogPattern>> KlogPattern::Compile(const std::string& pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // UTF with invalid sequences allowed in subjects: log lines are bytes, mostly UTF-8.
  const uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
  if (!code) {
    return absl::InvalidArgumentError("at offset " + std::to_string(offset) + ": " + ErrorText(err));
  }
  // Without JIT (not built in, or no executable memory) the interpreter serves.
  const bool jit = JitAvailable() && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return std::unique_ptr<KlogPattern>(new KlogPattern(code, jit));
}

KlogPattern::~KlogPattern() { pcre2_code_free(code_); }

KlogPattern::Result KlogPattern::Search(std::string_view subject) const {
  thread_local MatchData data;
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.md, Limits());
  if (rc >= 0) return Result::kMatch;
  switch (rc) {
    case PCRE2_ERROR_NOMATCH:
      return Result::kNoMatch;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_NOMEMORY:
      return Result::kLimit;
    default:
      return Result::kError;
  }
}

}  // namespace vigil
