/*
 * Compiles a list of patterns once and tests text against them until one matches.
 */
#include "collect/regexp_list.h"

#include "log/logger.h"

namespace vigil {

RegexpList::RegexpList(const std::vector<std::string>& patterns) {
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    auto re = std::make_unique<RE2>(p, opts);
    if (!re->ok()) {
      ERRORF("[funcs][CheckRegexpList] regexp %s does not compile, it matches nothing: %s", p, re->error());
      continue;
    }
    // Only patterns that compiled are kept, so a list whose patterns all failed behaves like an
    // empty one: a white list then passes nothing, a black list everything.
    compiled_.push_back(std::move(re));
  }
}

bool RegexpList::AnyMatch(std::string_view s) const {
  re2::StringPiece text(s.data(), s.size());
  for (const auto& re : compiled_) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

bool CheckRegexpList(std::string_view checkStr, const RegexpList& regexpList, bool flag) {
  bool matched = regexpList.AnyMatch(checkStr);
  return flag ? matched : !matched;
}

}  // namespace vigil
