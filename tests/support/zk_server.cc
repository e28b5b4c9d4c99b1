#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback_socket.h"

extern char** environ;

namespace vigil::test_support {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int LoopbackSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Exited already? Reaps it when so.
bool Exited(pid_t pid, int* status) { return ::waitpid(pid, status, WNOHANG) == pid; }

}  // namespace

// Binding port 0 makes the kernel pick one, which getsockname then reports. The socket is closed
// again, so the port is not reserved for the caller.
int UnusedLoopbackPort() {
  int fd = LoopbackSocket();
  sockaddr_in a = LoopbackAddress(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends a four-letter command and returns the whole answer.
static std::string FourLetters(int port, const char* cmd) {
  int fd = LoopbackSocket();
  if (fd < 0) return "";
  sockaddr_in a = LoopbackAddress(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::write(fd, cmd, 4) == 4) {
    auto end = steady_clock::now() + std::chrono::seconds(2);
    while (steady_clock::now() < end) {
      // Each poll waits 200 ms at most, so the 2 s limit holds even against a paused server, whose
      // kernel accepts the connection though no answer comes.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[16];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

bool ZkAnswers(int port) { return FourLetters(port, "ruok") == "imok"; }

// Sessions are looked for only ahead of the ephemeral nodes heading, since owners of such nodes
// are listed below it. The tab and newline keep the match whole: id 26 is searched as 0x1a between
// them and does not match 0x1ab.
bool ZkServer::HasSession(int64_t id) const {
  std::string d = FourLetters(port_, "dump");
  size_t end = d.find("ephemeral nodes dump");
  char want[32];
  std::snprintf(want, sizeof want, "\t0x%llx\n", static_cast<unsigned long long>(id));
  size_t p = d.find(want);
  return p != std::string::npos && p < end;
}

namespace {

std::string MakeServerDir() {
  std::string tmpl = (fs::temp_directory_path() / "vigil-zk-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fs::create_directories(fs::path(tmpl) / "data");
  return tmpl;
}

// The settings every test server shares: short ticks keep sessions and elections quick.
void WriteCommonConfig(std::ostream& cfg, const std::string& dir, int port) {
  cfg << "tickTime=500\n"
      << "dataDir=" << dir << "/data\n"
      << "clientPort=" << port << "\n"
      << "clientPortAddress=127.0.0.1\n"
      << "admin.enableServer=false\n"
      << "4lw.commands.whitelist=ruok,srvr,mntr,stat,dump\n";
}

}  // namespace

ZkServer::ZkServer() : dir_(MakeServerDir()), port_(UnusedLoopbackPort()) {
  std::ofstream cfg(fs::path(dir_) / "zoo.cfg");
  WriteCommonConfig(cfg, dir_, port_);
}

ZkServer::ZkServer(int id, const std::vector<Peer>& peers)
    : dir_(MakeServerDir()),
      main_class_("org.apache.zookeeper.server.quorum.QuorumPeerMain"),
      port_(peers.at(static_cast<size_t>(id - 1)).client) {
  std::ofstream(fs::path(dir_) / "data" / "myid") << id << "\n";
  std::ofstream cfg(fs::path(dir_) / "zoo.cfg");
  WriteCommonConfig(cfg, dir_, port_);
  cfg << "initLimit=10\nsyncLimit=5\n";
  for (size_t k = 0; k < peers.size(); ++k) {
    cfg << "server." << k + 1 << "=127.0.0.1:" << peers[k].quorum << ":" << peers[k].election << "\n";
  }
}

ZkServer::~ZkServer() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string ZkServer::ConnectString() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ZkServer::Output() const { return ReadAll(fs::path(dir_) / "server.log"); }

void ZkServer::Start() {
  if (Running()) return;
  const std::string cfg = dir_ + "/zoo.cfg";
  const std::string log = dir_ + "/server.log";
  std::vector<std::string> args = {"/usr/bin/java",
                                   "-Xmx256m",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Djava.net.preferIPv4Stack=true",
                                   "-cp",
                                   "/etc/zookeeper/conf:/usr/share/java/zookeeper.jar",
                                   main_class_,
                                   cfg};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  pid_ = pid;

  auto end = steady_clock::now() + std::chrono::seconds(60);
  while (steady_clock::now() < end) {
    int status = 0;
    if (Exited(pid_, &status)) {
      pid_ = -1;
      throw std::runtime_error("ZooKeeper server exited at start:\n" + Output());
    }
    if (ZkAnswers(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Stop();
  throw std::runtime_error("ZooKeeper server did not answer within 60 s:\n" + Output());
}

// A paused process acts on SIGTERM only after it continues, hence the SIGCONT. After 10 s SIGKILL
// follows, and the blocking waitpid leaves no zombie.
void ZkServer::Stop() {
  if (!Running()) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto end = steady_clock::now() + std::chrono::seconds(10);
  while (!Exited(pid_, &status)) {
    if (steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

void ZkServer::Kill() {
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ZkServer::Mode() const {
  if (!Running()) return "";
  const std::string s = FourLetters(port_, "srvr");
  const size_t p = s.find("Mode: ");
  if (p == std::string::npos) return "";
  return s.substr(p + 6, s.find('\n', p) - p - 6);
}

ZkEnsemble::ZkEnsemble() {
  std::vector<ZkServer::Peer> peers(3);
  // Nine distinct ports: one the system hands out again is taken anew.
  std::set<int> taken;
  for (auto& p : peers) {
    for (int* port : {&p.client, &p.quorum, &p.election}) {
      do *port = UnusedLoopbackPort();
      while (!taken.insert(*port).second);
    }
  }
  for (int id = 1; id <= 3; ++id) members_.push_back(std::make_unique<ZkServer>(id, peers));
}

void ZkEnsemble::Start() {
  for (auto& m : members_) m->Start();
  auto end = steady_clock::now() + std::chrono::seconds(60);
  while (steady_clock::now() < end) {
    int leaders = 0, followers = 0;
    for (auto& m : members_) {
      const std::string mode = m->Mode();
      leaders += mode == "leader";
      followers += mode == "follower";
    }
    if (leaders == 1 && followers == size() - 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string out;
  for (auto& m : members_) out += m->Output();
  throw std::runtime_error("the ZooKeeper ensemble did not form within 60 s:\n" + out);
}

std::string ZkEnsemble::ConnectString() const {
  std::string s;
  for (const auto& m : members_) s += (s.empty() ? "" : ",") + m->ConnectString();
  return s;
}

void ZkServer::Pause() {
  if (Running()) ::kill(pid_, SIGSTOP);
}

void ZkServer::Resume() {
  if (Running()) ::kill(pid_, SIGCONT);
}

void ZkServer::ClearData() {
  if (Running()) throw std::runtime_error("ClearData needs a stopped server");
  fs::remove_all(fs::path(dir_) / "data");
  fs::create_directories(fs::path(dir_) / "data");
}

int ZkRegister(const std::vector<std::string>& args, std::string* output) {
  std::string tool = std::string(VIGIL_BUILD_DIR) + "/tools/zk_register/zk_register";
  std::vector<std::string> all = {tool};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(all.size() + 1);
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  } else {
    out = tool + ": cannot run it (is the zk_register target built?)";
  }
  ::close(pipefd[0]);
  int status = -1;
  if (rc == 0) ::waitpid(pid, &status, 0);
  if (output) *output = out;
  if (rc != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only two waits are set, to 150 and 300 ms; the other options keep their defaults.
ZkOptions FastZkOptions() {
  ZkOptions o;
  o.connecting_pause = std::chrono::milliseconds(150);
  o.disconnected_hold = std::chrono::milliseconds(300);
  return o;
}

}  // namespace vigil::test_support
