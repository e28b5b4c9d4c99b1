// The agent's entry point: the command line and its one-shot modes, the configuration
// and the logger, then the agent's start, the wait for a termination signal, the drain of
// what was accepted but not delivered, and the exit.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/service_notify.h"
#include "agent/start_record.h"
#include "cli/command_line.h"
#include "cli/test_mode.h"
#include "cli/upload.h"
#include "config/config_loader.h"
#include "config/global_config.h"
#include "config/runtime_config.h"
#include "delivery/batch_queue.h"
#include "discovery/zk_auth.h"
#include "http_client/http_client.h"
#include "log/exit_process.h"
#include "log/logger.h"
#include "log/std_logger.h"
#include "rpc/grpc_runtime.h"
#include "rpc/transfer_token.h"

namespace vigil {
namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

// The termination signals, taken by sigwait in main. Blocked before any task starts, so
// that every task inherits the mask and none of them takes a signal meant for the wait.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// The token the daemon sends with its own samples. Without a valid one every request
// would be refused and every sample spooled until retention deleted it: the daemon does
// not start.
absl::StatusOr<std::string> TransferToken() {
  std::string warning;
  absl::StatusOr<std::string> token = LoadTransferToken(TransferTokenPath(ConfigFile()), &warning);
  if (!token.ok()) {
    const std::string line = "[main] transfer token: " + std::string(token.status().message());
    STDLOG("[ERROR]" + line);
    ERROR(line);
    return token.status();
  }
  if (!warning.empty()) {
    STDLOG("[WARN][main] transfer token: " + warning);
    WARN("[main] transfer token: " + warning);
  }
  return token;
}

// The credential the daemon presents to ZooKeeper, when the operators protect its
// namespaces with ACLs. A file that is there but unsafe or unreadable stops the start:
// without it every read of a protected namespace would be refused.
absl::StatusOr<std::optional<ZkAuth>> ZkCredential() {
  absl::StatusOr<std::optional<ZkAuth>> auth = LoadZkAuth(ZkAuthPath(ConfigFile()));
  if (!auth.ok()) {
    const std::string line = "[main] zk.auth: " + std::string(auth.status().message());
    STDLOG("[ERROR]" + line);
    ERROR(line);
    return auth.status();
  }
  if (auth->has_value()) INFO("[main] zk.auth: ZooKeeper sessions authenticate with the digest scheme");
  return auth;
}

int Run(int argc, char** argv) {
  // The command line and its one-shot modes.
  std::vector<std::string> args(argv, argv + argc);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  CommandLine cl;
  ParseOutcome parsed = ParseCommandLine(args, ec ? std::string() : cwd, cl);
  if (!parsed.ok) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_status;
  }
  if (cl.version) {
    Say(kVersion);
    return 0;
  }
  if (cl.upload) {
    if (absl::Status loaded = LoadConfig(cl.config, false); !loaded.ok()) {
      STDLOG(std::string(loaded.message()));
      return 1;
    }
    return RunUpload(cl.data, Config()->http.listen_port);
  }
  if (cl.test) return RunTestMode(cl.config, TestModeOptions{}, stdout, stderr);

  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The configuration and the file logger.
  if (absl::Status loaded = LoadConfig(cl.config, true); !loaded.ok()) {
    STDLOG(std::string(loaded.message()));
    return 1;
  }
  auto cfg = Config();
  if (absl::Status st =
          InitLogger(cfg->log.logdir, cfg->log.logprefix, cfg->log.logsuffix, cfg->log.logsize, cfg->log.loglevel);
      !st.ok()) {
    Say(std::string(st.message()));
    return 255;
  }

  // The agent.
  AgentOptions options;
  absl::StatusOr<std::string> token = TransferToken();
  if (!token.ok()) return 1;
  options.delivery.token = *std::move(token);
  absl::StatusOr<std::optional<ZkAuth>> zk_auth = ZkCredential();
  if (!zk_auth.ok()) return 1;
  if (zk_auth->has_value()) options.delivery.zk.auth = **std::move(zk_auth);
  options.delivery.queue_capacity = static_cast<size_t>(cfg->package.queuelen > 0 ? cfg->package.queuelen : 0);
  options.http_client = &DefaultHttpClient();
  options.config = &ProcessConfig();
  // A failure that ends the agent goes through the same wait as a signal: the drain runs,
  // then the exit status is 1.
  static std::atomic<bool> failed{false};
  options.request_stop = [](const absl::Status&) {
    if (!failed.exchange(true)) ::kill(::getpid(), SIGTERM);
  };
  static Agent& agent = *new Agent(std::move(options));  // the process ends without destroying it
  if (absl::Status st = agent.Start(); !st.ok()) {
    STDLOGF("[ERROR][main] start agent failed: %s\n", std::string(st.message()));
    ERRORF("[main] start agent failed: %s\n", std::string(st.message()));
    return 1;
  }
  const char* http_proxy = std::getenv("http_proxy");
  const char* https_proxy = std::getenv("https_proxy");
  Say(http_proxy ? http_proxy : "");
  Say(https_proxy ? https_proxy : "");
  Say("[main] start agent success");
  INFO("[main] start agent success");
  NotifyReady();
  RecordStart(cfg->log.logdir.empty() ? "log" : cfg->log.logdir);

  // The wait, the drain and the stop.
  int sig = 0;
  sigwait(&stop_signals, &sig);
  NotifyStopping();
  if (failed.load()) {
    STDLOG("[main] stop begin: the agent cannot go on");
    INFO("[main] stop agent: the agent cannot go on");
  } else {
    STDLOGF("[main] stop begin.Signal: %v\n", SignalName(sig));
    INFOF("[main] stop agent.Signal: %v\n", SignalName(sig));
  }
  // Samples accepted but not yet delivered go to the spool, so a restart loses nothing.
  int64_t spooled = agent.Stop(DrainLimit(Config()->transfer.timeout));
  INFOF("[main] %d undelivered samples written to the spool\n", spooled);
  STDLOG("[main] stopping agent ok");
  return failed.load() ? 1 : 0;
}

}  // namespace
}  // namespace vigil

int main(int argc, char** argv) {
  // Supervisors read standard output live, also when it goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  vigil::DisableGrpcLockOrderChecks();
  // Tasks that did not end within the shutdown limit may still run: no destructors.
  vigil::ExitProcess(vigil::Run(argc, argv));
}
