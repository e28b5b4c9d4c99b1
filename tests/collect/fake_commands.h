#pragma once
// Small shell scripts standing in for the host's commands (ps, ss, top, ls, du, pgrep,
// ...): written into a temporary directory that the shell runner puts first on PATH.
#include <sys/stat.h>

#include <string>

#include "exec/shell_runner.h"
#include "support/temp_dir.h"

namespace vigil::test_support {

class FakeCommands {
 public:
  // A command `name` running `body` under /bin/sh.
  void Add(const std::string& name, const std::string& body) {
    auto p = dir_.Write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // A command printing `out` exactly.
  void Prints(const std::string& name, const std::string& out) {
    dir_.Write(name + ".out", out);
    Add(name, "cat '" + (dir_.path() / (name + ".out")).string() + "'");
  }
  ShellRunner::Options Options(Duration limit = std::chrono::seconds(3),
                               Duration long_limit = std::chrono::seconds(5)) const {
    ShellRunner::Options o;
    o.path_prefix = dir_.str();
    o.limit = limit;
    o.long_limit = long_limit;
    return o;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

}  // namespace vigil::test_support
