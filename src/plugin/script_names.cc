/*
 * Plain text helpers for script lists and paths; none of them touches the file system.
 */
#include "plugin/script_names.h"

namespace vigil {

std::vector<std::string> SplitScripts(std::string_view text) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (true) {
    size_t comma = text.find(',', begin);
    out.emplace_back(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    // The piece after the last comma ends the loop, so "a," gives "a" and "".
    if (comma == std::string_view::npos) return out;
    begin = comma + 1;
  }
}

bool PlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// "/p" and "/p/" both give "/p/a.sh"; an empty `dir` gives the bare name.
std::string PluginPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace vigil
