/*
 * Forks a child with its output redirected to two uniquely named files, then observes it by
 * polling. The constructor opens those files in the child, Wait reaps the process and caches its
 * status, and the output readers load the whole file anew on every call, during the run or after
 * it. Once reaped_ is set, no signal is sent to the pid, since the system may have given it to
 * another process.
 */
#include "support/subprocess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/loopback_socket.h"
#include "support/temp_dir.h"

namespace vigil::test_support {

namespace {
// The process id separates concurrent test programs and the counter separates files within one. A
// child takes two numbers, as in vigil-proc-812-0.out and vigil-proc-812-1.err.
std::filesystem::path CaptureFile(const char* kind) {
  static std::atomic<int> n{0};
  return std::filesystem::temp_directory_path() /
         ("vigil-proc-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "." + kind);
}
}  // namespace

Subprocess::Subprocess(std::vector<std::string> args, const std::string& cwd, std::vector<std::string> env)
    : out_(CaptureFile("out")), err_(CaptureFile("err")) {
  pid_ = ::fork();
  if (pid_ == 0) {
    // A group of its own lets the destructor also kill what the child has started.
    setpgid(0, 0);
    // A signal mask survives exec, so without this a SIGTERM blocked in the test's thread would
    // stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    for (auto& kv : env) putenv(kv.data());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

Subprocess::~Subprocess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  std::error_code ec;
  std::filesystem::remove(out_, ec);
  std::filesystem::remove(err_, ec);
}

void Subprocess::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

int Subprocess::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // A timeout leaves the child running and unreaped, so Wait can be called again.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Subprocess::Stdout() const { return ReadFile(out_); }
std::string Subprocess::Stderr() const { return ReadFile(err_); }

bool Subprocess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit, bool stderr_stream) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if ((stderr_stream ? Stderr() : Stdout()).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int RunToEnd(const std::vector<std::string>& args, std::string* out, std::string* err, const std::string& cwd) {
  Subprocess p(args, cwd);
  int st = p.Wait(std::chrono::seconds(60));
  if (out) *out = p.Stdout();
  if (err) *err = p.Stderr();
  return st;
}

std::string AgentBinary() { return std::string(VIGIL_BUILD_DIR) + "/bin/agent"; }

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vigil::test_support
