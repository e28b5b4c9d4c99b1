#include "exec/child_runner.h"

#include "exec/run_descendants.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <absl/status/status.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
#error "the child runner needs glibc 2.34 or later (posix_spawn_file_actions_addclosefrom_np)"
#endif

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture
#endif

extern char** environ;

namespace vigil {

namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr size_t kReadChunk = 64 * 1024;

// A file descriptor closed at the end of its scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

std::string ErrnoText(int err) {
  char buf[128];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU variant returns the text
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

absl::Status SysError(const std::string& program, const char* call, int err) {
  return absl::InternalError("running " + Quoted(program) + ": " + call + ": " + ErrnoText(err));
}

std::string JoinCwd(const std::string& cwd, const std::string& path) {
  if (cwd.empty() || (!path.empty() && path[0] == '/')) return path;
  return cwd + "/" + path;
}

// 0 when `path` is an executable regular file, else the errno that explains why not.
int CheckExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// The PATH the program is looked up in (see ChildSpec::argv).
std::string SearchPath(const std::vector<std::string>& env) {
  if (!env.empty()) {
    for (const auto& e : env) {
      if (e.compare(0, 5, "PATH=") == 0) return e.substr(5);
    }
  }
  if (const char* p = ::getenv("PATH")) return p;
  return kDefaultPath;
}

// The file to execute for cmd.argv[0], checked to exist and be executable.
absl::StatusOr<std::string> ResolveProgram(const ChildSpec& cmd) {
  const std::string& name = cmd.argv[0];
  if (name.empty()) return absl::InvalidArgumentError("empty program name");
  if (name.find('/') != std::string::npos) {
    std::string path = JoinCwd(cmd.cwd, name);
    int err = CheckExecutable(path);
    if (err == 0) return path;
    if (err == ENOENT || err == ENOTDIR) {
      return absl::NotFoundError("program " + Quoted(name) + " not found: " + ErrnoText(err));
    }
    return absl::PermissionDeniedError("program " + Quoted(name) + " cannot be executed: " + ErrnoText(err));
  }
  std::string search = SearchPath(cmd.env);
  int denied = 0;
  size_t begin = 0;
  while (true) {
    size_t end = search.find(':', begin);
    std::string dir = search.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (dir.empty()) dir = ".";
    std::string path = JoinCwd(cmd.cwd, dir + "/" + name);
    int err = CheckExecutable(path);
    if (err == 0) return path;
    if (err != ENOENT && err != ENOTDIR) denied = err;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  if (denied != 0) {
    return absl::PermissionDeniedError("program " + Quoted(name) + " found in PATH " + Quoted(search) +
                                       " but cannot be executed: " + ErrnoText(denied));
  }
  return absl::NotFoundError("program " + Quoted(name) + " not found in PATH " + Quoted(search));
}

// Moves a descriptor to 3 or above, so that the dup2 to 1 and 2 in the child can never
// overwrite one pipe end with the other (possible only if the agent closed 0, 1 or 2).
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct Pipe {
  Fd read, write;
};

absl::StatusOr<Pipe> MakePipe(const std::string& program) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return SysError(program, "pipe2", errno);
  Pipe pipe{Fd(AboveStdio(p[0])), Fd(AboveStdio(p[1]))};
  if (!pipe.read.valid() || !pipe.write.valid()) return SysError(program, "fcntl", errno);
  // Only the runner's end is non-blocking: the child writes to a normal, blocking pipe.
  int fl = ::fcntl(pipe.read.get(), F_GETFL);
  if (fl < 0 || ::fcntl(pipe.read.get(), F_SETFL, fl | O_NONBLOCK) != 0) return SysError(program, "fcntl", errno);
  return pipe;
}

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Fills the attributes; returns 0 or an errno value.
int Prepare(SpawnAttrs& s, const ChildSpec& cmd, int out_w, int err_w) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // glibc's sigfillset leaves out its internal signals (32 and 33, below SIGRTMIN), and its
  // posix_spawn then sets them to SIG_IGN in the child unless they are in the
  // set-to-default set. Add them by their bits (sigaddset refuses them) so that the child
  // starts with every disposition at its default. The spawn child is a separate process
  // with all signals blocked until just before exec, so nothing can reach it there.
  for (int sig = 32; sig < SIGRTMIN; ++sig) {
    constexpr int kBits = 8 * sizeof(unsigned long);
    reinterpret_cast<unsigned long*>(&all)[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  }
  int rc = 0;
  if ((rc = posix_spawnattr_setflags(&s.attr,
                                     POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP)) != 0)
    return rc;
  if ((rc = posix_spawnattr_setsigmask(&s.attr, &none)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigdefault(&s.attr, &all)) != 0) return rc;
  if ((rc = posix_spawnattr_setpgroup(&s.attr, 0)) != 0) return rc;  // a new group led by the child
  posix_spawn_file_actions_t* fa = &s.actions;
  if (!cmd.cwd.empty() && (rc = posix_spawn_file_actions_addchdir_np(fa, cmd.cwd.c_str())) != 0) return rc;
  if ((rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(fa, out_w, 1)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_adddup2(fa, err_w, 2)) != 0) return rc;
  if ((rc = posix_spawn_file_actions_addclosefrom_np(fa, 3)) != 0) return rc;
  return 0;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// One captured stream.
struct Stream {
  Fd fd;
  std::string* text;
  bool* truncated;
  size_t cap;

  // Reads once; closes the descriptor at end-of-file (or on a read error).
  void ReadSome(char* buf) {
    ssize_t n = ::read(fd.get(), buf, kReadChunk);
    if (n > 0) {
      size_t room = cap - std::min(cap, text->size());
      size_t take = std::min(room, static_cast<size_t>(n));
      text->append(buf, take);
      if (take < static_cast<size_t>(n)) *truncated = true;
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    fd.Close();
  }
};

// Writes to the eventfd of a run when its stop token is requested; runs in the thread
// that requests the stop.
struct StopWaker {
  int fd;
  void operator()() const noexcept {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
};

// Kills and reaps the child if the run is left early (an exception while collecting).
struct ReapGuard {
  pid_t pid;
  bool armed = true;
  ~ReapGuard() {
    if (!armed) return;
    ::kill(-pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    UnregisterRunnerChild(pid);
  }
};

timespec ToTimespec(Steady::duration d) {
  if (d < Steady::duration::zero()) d = Steady::duration::zero();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

}  // namespace

std::string DescribeEnd(const ChildResult& r) {
  std::string text;
  if (r.term_signal != 0) {
    const char* abbrev = ::sigabbrev_np(r.term_signal);
    text = "killed by signal " + std::to_string(r.term_signal);
    if (abbrev) text += std::string(" (SIG") + abbrev + ")";
  } else {
    text = "exit status " + std::to_string(r.exit_code);
  }
  if (r.overflowed) {
    text += ", output passed the cap";
  } else if (r.timed_out) {
    text += ", timed out";
  } else if (r.stopped) {
    text += ", stop requested";
  } else if (r.group_killed) {
    text += ", process group killed: output still held open after the child exited";
  }
  return text;
}

ChildSpec ShellCommand(std::string command, Duration timeout) {
  ChildSpec cmd;
  cmd.argv = {"/bin/sh", "-c", std::move(command)};
  cmd.timeout = timeout;
  return cmd;
}

absl::StatusOr<ChildResult> RunChild(const ChildSpec& cmd, std::stop_token stop) {
  return exec_internal::RunChild(cmd, std::move(stop), true);
}

namespace exec_internal {

absl::StatusOr<ChildResult> RunChild(const ChildSpec& cmd, std::stop_token stop, bool use_pidfd) {
  if (cmd.argv.empty()) return absl::InvalidArgumentError("no program given (empty argv)");
  const std::string& program = cmd.argv[0];
  for (const auto& s : cmd.argv) {
    if (HasNul(s)) return absl::InvalidArgumentError("argument of " + Quoted(program) + " holds a NUL byte");
  }
  for (const auto& s : cmd.env) {
    if (HasNul(s)) return absl::InvalidArgumentError("environment of " + Quoted(program) + " holds a NUL byte");
  }
  if (HasNul(cmd.cwd)) return absl::InvalidArgumentError("working directory holds a NUL byte");
  if (!cmd.cwd.empty()) {
    struct stat st;
    if (::stat(cmd.cwd.c_str(), &st) != 0) {
      return absl::NotFoundError("working directory " + Quoted(cmd.cwd) + " for " + Quoted(program) + ": " +
                                 ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return absl::NotFoundError("working directory " + Quoted(cmd.cwd) + " for " + Quoted(program) +
                                 " is not a directory");
    }
  }
  absl::StatusOr<std::string> path = ResolveProgram(cmd);
  if (!path.ok()) return path.status();
  if (stop.stop_requested()) {
    return absl::CancelledError("stop requested before " + Quoted(program) + " was started");
  }

  auto out_pipe = MakePipe(program);
  if (!out_pipe.ok()) return out_pipe.status();
  auto err_pipe = MakePipe(program);
  if (!err_pipe.ok()) return err_pipe.status();

  SpawnAttrs attrs;
  if (int rc = Prepare(attrs, cmd, out_pipe->write.get(), err_pipe->write.get()); rc != 0) {
    return SysError(program, "posix_spawn attributes", rc);
  }
  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** child_env = environ;
  const std::string mark = cmd.end_descendants ? NewRunMark() : std::string();
  if (!cmd.env.empty() || !mark.empty()) {
    if (cmd.env.empty()) {
      for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    } else {
      for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    }
    if (!mark.empty()) envp.push_back(const_cast<char*>(mark.c_str()));
    envp.push_back(nullptr);
    child_env = envp.data();
  }

  ChildResult result;
  const Steady::time_point start = Steady::now();
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed chdir or exec in the child as its return value.
  int rc;
  {
    // Registered before any sweep can see it: only this call reaps it.
    std::shared_lock lk(SpawnLock());
    rc = ::posix_spawn(&pid, path->c_str(), &attrs.actions, &attrs.attr, argv.data(), child_env);
    if (rc == 0) RegisterRunnerChild(pid);
  }
  if (rc != 0) {
    std::string where = Quoted(*path) + (cmd.cwd.empty() ? "" : " in " + Quoted(cmd.cwd));
    if (rc == ENOENT || rc == ENOTDIR) return absl::NotFoundError("cannot start " + where + ": " + ErrnoText(rc));
    if (rc == EACCES || rc == EPERM || rc == ENOEXEC) {
      return absl::PermissionDeniedError("cannot start " + where + ": " + ErrnoText(rc));
    }
    return absl::InternalError("cannot start " + where + ": " + ErrnoText(rc));
  }
  ReapGuard guard{pid};
  result.pid = pid;
  out_pipe->write.Close();
  err_pipe->write.Close();

  Fd pidfd;
  if (use_pidfd) pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // -1: old kernel, fall back

  // The stop request wakes the poll through an eventfd; the callback is unregistered
  // (and waited for, if running) before the eventfd is closed.
  Fd stop_fd;
  std::optional<std::stop_callback<StopWaker>> stop_cb;
  if (stop.stop_possible()) {
    stop_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd.valid()) return SysError(program, "eventfd", errno);
    stop_cb.emplace(stop, StopWaker{stop_fd.get()});
  }

  Stream streams[2] = {
      {std::move(out_pipe->read), &result.out, &result.out_truncated, cmd.max_output_bytes},
      {std::move(err_pipe->read), &result.err, &result.err_truncated, cmd.max_output_bytes},
  };
  // Not zero-filled: every byte used is one read() wrote.
  const auto buf = std::make_unique_for_overwrite<char[]>(kReadChunk);

  std::optional<Steady::time_point> deadline;
  if (cmd.timeout > Duration::zero() && cmd.timeout < Steady::time_point::max() - start) {
    deadline = start + cmd.timeout;  // a timeout too large to add is no limit
  }
  std::optional<Steady::time_point> linger_until, drain_until;
  bool exited = false;  // the direct child has ended (still unreaped: its pid stays ours)
  bool killed = false;
  bool watch_stop = stop_fd.valid();
  int poll_error = 0;

  auto kill_group = [&](Steady::time_point now) {
    if (killed) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);  // in case it moved to another group; unreaped, its pid is ours
    killed = true;
    result.group_killed = true;
    drain_until = now + kDrainLimit;
  };
  auto pipes_open = [&] { return streams[0].fd.valid() || streams[1].fd.valid(); };

  while (true) {
    if (exited && !pipes_open()) break;
    Steady::time_point now = Steady::now();
    if (killed && *drain_until <= now) break;  // give up on the pipes; reap below

    pollfd fds[4];
    int n = 0, out_i = -1, err_i = -1, pid_i = -1, stop_i = -1;
    if (streams[0].fd.valid()) {
      out_i = n;
      fds[n++] = {streams[0].fd.get(), POLLIN, 0};
    }
    if (streams[1].fd.valid()) {
      err_i = n;
      fds[n++] = {streams[1].fd.get(), POLLIN, 0};
    }
    if (!exited && pidfd.valid()) {
      pid_i = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (watch_stop) {
      stop_i = n;
      fds[n++] = {stop_fd.get(), POLLIN, 0};
    }

    std::optional<Steady::time_point> wake;
    auto earliest = [&](std::optional<Steady::time_point> t) {
      if (t && (!wake || *t < *wake)) wake = t;
    };
    if (killed) {
      earliest(drain_until);
    } else {
      if (!exited) earliest(deadline);
      earliest(linger_until);
    }
    if (!exited && !pidfd.valid()) earliest(now + kFallbackTick);
    timespec ts;
    if (wake) ts = ToTimespec(*wake - now);

    int ready = ::ppoll(fds, n, wake ? &ts : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      poll_error = errno;  // should not happen: end the run rather than spin
      kill_group(Steady::now());
      break;
    }
    now = Steady::now();

    if (stop_i >= 0 && fds[stop_i].revents != 0) {
      watch_stop = false;
      if (!exited && !killed) {
        result.stopped = true;
        kill_group(now);
      }
    }
    if (!exited && (pid_i < 0 || fds[pid_i].revents != 0)) {
      siginfo_t info{};
      int w;
      while ((w = ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
      }
      if (w < 0) {
        int err = errno;
        guard.armed = false;  // nothing left to reap
        return SysError(program, "waitid (was the child reaped elsewhere?)", err);
      }
      if (info.si_pid == pid) exited = true;
    }
    if (out_i >= 0 && fds[out_i].revents != 0) streams[0].ReadSome(buf.get());
    if (err_i >= 0 && fds[err_i].revents != 0) streams[1].ReadSome(buf.get());

    if (cmd.kill_on_overflow && !killed && (result.out_truncated || result.err_truncated)) {
      result.overflowed = true;
      kill_group(now);
    }
    if (exited && !pipes_open()) break;
    if (killed) continue;
    if (exited) {
      // Only a descendant can still hold the pipes: give it a moment, then end it.
      if (!linger_until) linger_until = now + kLingerGrace;
      if (*linger_until <= now) kill_group(now);
    } else if (deadline && *deadline <= now) {
      result.timed_out = true;
      kill_group(now);
    }
  }
  streams[0].fd.Close();
  streams[1].fd.Close();
  stop_cb.reset();

  // Reap. After a SIGKILL this waits for the kernel to end the child (a process stuck in
  // an uninterruptible sleep delays it until that sleep ends).
  int status = 0;
  pid_t w;
  while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_err = errno;
  guard.armed = false;
  UnregisterRunnerChild(pid);
  if (!mark.empty()) EndRunDescendants(mark);
  if (w < 0) return SysError(program, "waitpid (was the child reaped elsewhere?)", wait_err);
  if (poll_error != 0) return SysError(program, "ppoll", poll_error);
  result.elapsed = std::chrono::duration_cast<Duration>(Steady::now() - start);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  // A stop that arrived after the child had ended by itself changes nothing.
  return result;
}

}  // namespace exec_internal

}  // namespace vigil
