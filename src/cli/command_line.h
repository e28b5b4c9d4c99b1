#pragma once
// The agent's command line: -c, -v, -u, -d, -test and -h, with one or two dashes and the
// value as the next word or after "=".
#include <string>
#include <vector>

#include "util/version.h"

namespace vigil {

struct CommandLine {
  std::string config;
  bool version = false;
  bool upload = false;
  std::string data;
  bool test = false;  // collect once, print the samples and end (cli/test_mode.h)
};

struct ParseOutcome {
  bool ok = false;
  int exit_status = 0;  // when !ok: 0 after -h, 2 on a usage error
  std::string output;   // text for standard error when !ok
};

// The default configuration path: the directory above the program's directory, made
// absolute against `cwd`, followed by "/etc/cfg.json".
std::string DefaultConfigPath(const std::string& argv0, const std::string& cwd);

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& cwd, CommandLine& out);

}  // namespace vigil
