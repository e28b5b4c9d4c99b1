#pragma once
// White and black lists of regular expressions (RE2 syntax, searched anywhere in the
// text). Patterns are compiled once per configuration; a pattern that does not compile is
// logged once and never matches, so it cannot stop a collection.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace vigil {

class RegexpList {
 public:
  RegexpList() = default;
  explicit RegexpList(const std::vector<std::string>& patterns);

  bool AnyMatch(std::string_view s) const;

 private:
  std::vector<std::unique_ptr<RE2>> compiled_;  // the patterns that compiled
};

// White list (flag true): true when a pattern matches, false for an empty list.
// Black list (flag false): false when a pattern matches, true for an empty list.
bool CheckRegexpList(std::string_view checkStr, const RegexpList& regexpList, bool flag);

// Compiled filters for one configuration section, rebuilt when the configuration
// record holds a different section (a reload).
template <class Section, class Compiled>
class PerSection {
 public:
  std::shared_ptr<const Compiled> Get(const std::shared_ptr<const Section>& section) {
    std::lock_guard lk(mu_);
    if (!compiled_ || section != source_) {
      source_ = section;
      compiled_ = std::make_shared<const Compiled>(section ? *section : Section{});
    }
    return compiled_;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Section> source_;  // held so its address is not reused
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace vigil
