#pragma once
// The script lists of a plugin and the file names the agent accepts from them.
#include <string>
#include <string_view>
#include <vector>

namespace vigil {

// Splits at every "," with no trimming; empty pieces are kept ("a,,b" is three pieces,
// "" is one empty piece).
std::vector<std::string> SplitScripts(std::string_view text);

// A name the agent will use inside the plugin directory: not empty, not "." or "..", and
// without "/" or a NUL byte. Anything else could name a path outside the directory.
bool PlainFileName(std::string_view name);

// The path of `name` in the plugin directory `dir`: the directory text followed by the
// name, with a "/" between them when the directory does not end with one (so that the
// file is always inside the directory, never a sibling named by the prefix).
std::string PluginPath(const std::string& dir, const std::string& name);

}  // namespace vigil
