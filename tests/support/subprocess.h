#pragma once
// Runs a program of the project (the agent, a reference server) as a child process with
// its standard output and error captured in files.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vigil::test_support {

class Subprocess {
 public:
  // Starts args[0] with args in `cwd` (empty: the current directory).
  Subprocess(std::vector<std::string> args, const std::string& cwd = "", std::vector<std::string> env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit status (128 + signal when killed by one); -1 when it did not end in time.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (or error) contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20),
                     bool stderr_stream = false) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_, err_;
};

// Runs to completion and returns the exit status.
int RunToEnd(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr,
             const std::string& cwd = "");

// The agent binary of this build.
std::string AgentBinary();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace vigil::test_support
