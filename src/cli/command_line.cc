/*
 * Turns the argument words into a CommandLine, or into the text and exit status to end with. The
 * default configuration path is worked out first, because it serves both as the initial value of
 * the config field and as part of the usage text. Parsing runs left to right, stops at the first
 * error or help flag, and lets a later flag override an earlier one.
 */
#include "cli/command_line.h"

#include <fmt/format.h>

#include <filesystem>

namespace vigil {

namespace {

// Directory part of a path, "." when there is none.
std::string DirOf(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string d = p.substr(0, slash);
  return d.empty() ? "/" : d;
}

// Purely textual: "." and ".." are folded without looking at the disk, so links are not resolved.
std::string Clean(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string Usage(const std::string& prog, const std::string& default_config) {
  return fmt::format(
      "Usage of {}:\n"
      "  -c string\n"
      "    \tconfiguration file, json format (default \"{}\")\n"
      "  -d string\n"
      "    \tpost data\n"
      "  -test\n"
      "    \tcollect once from every built-in host collector, print the samples as JSON lines and exit\n"
      "  -u\tupload data\n"
      "  -v\tshow version\n",
      prog, default_config);
}

// `out` is left untouched when the word is not recognised.
bool ParseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return out = false, true;
  return false;
}

}  // namespace

// With cwd "/srv", "bin/agent" gives "bin", then ".", then "/srv/etc/cfg.json"; "/opt/x/bin/agent"
// gives "/opt/x/etc/cfg.json" and needs no cwd.
std::string DefaultConfigPath(const std::string& argv0, const std::string& cwd) {
  std::string dir = Clean(DirOf(Clean(DirOf(argv0))));
  if (dir.empty() || dir[0] != '/') {
    if (cwd.empty()) return "etc/cfg.json";
    dir = Clean(cwd + "/" + dir);
  }
  return (dir == "/" ? "" : dir) + "/etc/cfg.json";
}

// After a failure `out` still holds the flags read before it.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& cwd, CommandLine& out) {
  const std::string prog = args.empty() ? "agent" : args[0];
  const std::string def = DefaultConfigPath(prog, cwd);
  out = CommandLine{};
  out.config = def;
  auto fail = [&](const std::string& line) { return ParseOutcome{false, 2, line + "\n" + Usage(prog, def)}; };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag word ends the flags
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return ParseOutcome{false, 0, Usage(prog, def)};
    if (name == "v" || name == "u" || name == "test") {
      // A boolean takes a value only after "=": in "-v false" the flag is true and "false" ends
      // the flags.
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        return fail(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      }
      (name == "v" ? out.version : name == "u" ? out.upload : out.test) = b;
      continue;
    }
    if (name == "c" || name == "d") {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next word is taken whatever it looks like, so "-c -v" names a configuration file
        // "-v".
        value = args[++i];
      }
      (name == "c" ? out.config : out.data) = value;
      continue;
    }
    return fail("flag provided but not defined: -" + name);
  }
  return ParseOutcome{true, 0, ""};
}

}  // namespace vigil
