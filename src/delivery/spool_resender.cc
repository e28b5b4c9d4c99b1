#include "delivery/spool_resender.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

#include "config/global_config.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "metric/metric_json.h"
#include "rpc/retry_policy.h"
#include "util/errno_text.h"
#include "util/private_file.h"
#include "util/stop_link.h"

namespace vigil {
namespace fs = std::filesystem;

namespace {

// Closes the file however the re-send of it ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

SpoolResender::SpoolResender(BatchSender& sender, FileStates& states, SpoolCounters& spool, TransferCounters& counters,
                             Clock& clock, Random& random, const RuntimeConfig& config)
    : sender_(sender),
      states_(states),
      spool_(spool),
      counters_(counters),
      clock_(clock),
      random_(random),
      config_(config) {}

void SpoolResender::FillPointTimmer(const std::string& dir, std::stop_token stop) {
  StopLink link(stop, stop_);
  WakeSignal& new_files = states_.NewFiles();
  uint64_t seen = new_files.Count();
  if (!Pause(std::chrono::seconds(1))) return;
  while (true) {
    ResendPass(dir);
    // The next pass: one second after this one, or when something can change. A file the
    // writer starts meanwhile ends the wait (after the one second): it is listed at once.
    const SysTime now = clock_.Now();
    const SysTime due = NextPassDue(now, dir);
    if (!Pause(std::chrono::seconds(1))) return;
    if (clock_.Now() < due && !new_files.SleepUntil(clock_, due, stop_.get_token(), seen)) return;
  }
}

SysTime SpoolResender::NextPassDue(SysTime now, const std::string& dir) {
  const int64_t nowTime = UnixSeconds(now);
  int64_t due = std::numeric_limits<int64_t>::max();
  std::error_code ec;
  ConfigPtr cfg = config_.Current();
  const int64_t retention = cfg ? cfg->resend.retentiontime : 0;
  const int64_t split = cfg ? cfg->resend.splittime : 0;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    int64_t secs = 0;
    std::string err;
    if (!ParseSpoolName(it->path().filename().string(), secs, err)) continue;
    // Entries the passes skip (links, directories) never fall due.
    if (IsNotOwnFile(CheckOwnFile(it->path().string()))) continue;
    // A name is a candidate once its age exceeds the split time, and goes once it
    // exceeds the retention time (saturating: names may be anything).
    auto after = [](int64_t a, int64_t b) {
      int64_t r;
      return __builtin_add_overflow(a, b, &r) || __builtin_add_overflow(r, 1, &r) ? std::numeric_limits<int64_t>::max()
                                                                                  : r;
    };
    // A closed file is a candidate now.
    const int64_t candidate = states_.IsClosed(secs) ? secs : after(secs, split);
    for (int64_t t : {candidate, after(secs, retention)}) {
      // Due already: a candidate left by this pass (not delivered, being written, or not
      // openable) or a file to remove; the next pass comes after the one-second pause.
      due = std::min(due, std::max(t, nowTime));
    }
  }
  const SysTime scan = SaturatingAdd(now, kSafetyScan);
  if (due == std::numeric_limits<int64_t>::max()) return scan;
  return std::min(scan, SysTime(std::chrono::seconds(due)));
}

void SpoolResender::ResendPass(const std::string& dir) {
  if (pace_) pace_->Observe();
  const int64_t nowTime = UnixSeconds(clock_);
  std::vector<int64_t> cands = getFileNameArr(nowTime, dir);
  if (cands.empty()) return;
  spool_.LatestFileName.store(cands.back());
  ConfigPtr cfg = config_.Current();
  const int64_t retention = cfg ? cfg->resend.retentiontime : 0;
  const bool paced = pace_ && nowTime - cands.front() <= retention / 2;
  for (auto it = cands.rbegin(); it != cands.rend() && !Stopping(); ++it) {
    // An entry that cannot be opened (a directory of that name, a file the agent may not
    // read) is skipped: it must not keep the older files from going out.
    const Resent r = ResendFile(dir + "/" + std::to_string(*it), paced);
    if (r == Resent::kNotDelivered) break;
  }
}

std::vector<int64_t> SpoolResender::getFileNameArr(int64_t nowTime, const std::string& dir) {
  std::vector<int64_t> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  ConfigPtr cfg = config_.Current();
  const int64_t retention = cfg ? cfg->resend.retentiontime : 0;
  const int64_t split = cfg ? cfg->resend.splittime : 0;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    int64_t secs = 0;
    std::string err;
    if (!ParseSpoolName(name, secs, err)) {
      ERRORF("[cache][getFileNameArr] Invalid file Name: %s, err: %v\n", LoggedBody(name), LoggedBody(err));
      continue;
    }
    // A link or another entry that is not our file is never read nor removed; reported
    // once, and the older files go on.
    if (absl::Status st = CheckOwnFile(it->path().string()); IsNotOwnFile(st)) {
      if (reported_.First(it->path().string())) {
        ERRORF("[cache][getFileNameArr] Skip file %s, err: %v\n", name, std::string(st.message()));
      }
      continue;
    }
    int64_t age = nowTime - secs;
    if (age > retention) {
      std::error_code rec;
      if (!fs::remove(it->path(), rec) && rec) {
        ERRORF("[cache][getFileNameArr]  remove file err: %v\n",
               PathErrnoText("remove", it->path().string(), rec.value()));
      }
    } else if (!states_.GetFileState(name) && (age > split || states_.IsClosed(secs))) {
      out.push_back(secs);
    }
  }
  if (ec) {
    ERRORF("[cache][getFileNameArr] Find data dir err: %v\n", PathErrnoText("open", dir, ec.value()));
    return {};
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool SpoolResender::sendData(Batch& chunk, const std::string& direct) {
  const bool gray = direct == "gray";
  RetryPolicy retry(random_, [this](Duration d) { return Pause(d); });
  return retry.Run(
      gray ? counters_.TransferGrayRetryNum : counters_.TransferRetryNum,
      [&](int attempt) { return gray ? sender_.UpdateGary(chunk) : sender_.Update(chunk, attempt); },
      [&](int attempt, const absl::Status&) {
        ERRORF("[cache][sendData] Filled point sender to transfer failed, retry %d (%s)", attempt, direct);
      });
}

bool SpoolResender::Send(Batch& chunk, const std::string& direct, bool paced) {
  if (!paced || !pace_) return sendData(chunk, direct);
  const bool main = direct != "gray";
  // The chunk goes out in pieces (ResendPace::kPiece), each after its wait. A piece that is
  // not delivered ends the send; the pieces delivered before it have left the chunk, so
  // that a retry sends only the rest and nothing twice.
  while (chunk.metricvalues_size() > 0) {
    const int n = static_cast<int>(std::min<int64_t>(chunk.metricvalues_size(), ResendPace::kPiece));
    // Asked again after each pause: an outage or a return of the servers meanwhile may
    // have put the piece off.
    for (;;) {
      if (main && pace_->MainHeld()) {
        // The batches are not delivered either: the piece is not tried, and is asked about
        // again after a pause (by the persistent send, which also moves on to a newer file).
        (void)Pause(ResendPace::kDownPoll);
        return false;
      }
      const Duration wait = pace_->Wait(n);
      if (wait <= Duration::zero()) break;
      if (!Pause(wait)) return false;
    }
    Batch piece;
    piece.mutable_metricvalues()->Reserve(n);
    for (int i = 0; i < n; ++i) *piece.add_metricvalues() = chunk.metricvalues(i);
    if (!sendData(piece, direct)) {
      pace_->Failed(n);
      return false;
    }
    pace_->Delivered(n);
    chunk.mutable_metricvalues()->DeleteSubrange(0, n);
  }
  return true;
}

bool SpoolResender::PersistentSend(Batch& chunk, const std::string& direct, int64_t waitTime, bool paced) {
  while (!Stopping()) {
    ConfigPtr cfg = config_.Current();
    std::string mainDir = cfg ? cfg->resend.datadir : std::string();
    std::vector<int64_t> cands = getFileNameArr(UnixSeconds(clock_), mainDir);
    if (!cands.empty() && cands.back() != spool_.LatestFileName.load()) return false;
    random_.Reseed();
    if (!Pause(std::chrono::seconds(random_.Int(waitTime)))) return false;
    if (Send(chunk, direct, paced)) return true;
  }
  return false;
}

SpoolResender::Resent SpoolResender::ResendFile(const std::string& path, bool paced) {
  // Never through a link: the entry may have been swapped since it was listed.
  absl::StatusOr<int> opened = OpenExisting(path, O_RDWR);
  FdCloser file{opened.ok() ? *opened : -1};
  if (file.fd < 0) {
    // Reported once per name, as the entries the listing passes over.
    if (reported_.First(path)) ERRORF("[cache][ReadThroughBuff]  br err: %v\n", std::string(opened.status().message()));
    return Resent::kUnopenable;
  }
  const std::string direct = path.find("gray") != std::string::npos ? "gray" : "";

  Batch chunk;
  chunk.mutable_metricvalues()->Reserve(kChunk);
  // A chunk that is full goes out; false when it could not be delivered at all.
  auto ship = [&]() -> bool {
    if (Send(chunk, direct, paced)) {
      random_.Reseed();
      Pause(std::chrono::seconds(random_.Int(kWaitTime)));
    } else if (!PersistentSend(chunk, direct, kWaitTime, paced)) {
      return false;
    }
    chunk.clear_metricvalues();
    return true;
  };
  // Whole lines of any length are decoded; a line that does not decode (a torn last
  // line left by a crash, an empty line) is counted and skipped.
  auto line = [&](std::string_view text) -> bool {
    MetricValue* m = chunk.add_metricvalues();
    JsonStatus st = ParseMetricValueJson(text, *m);
    if (!st.ok()) {
      chunk.mutable_metricvalues()->RemoveLast();
      spool_.UnmarshalFailedNum.fetch_add(1);
      ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: %s, err=%s\n", LoggedBody(text),
             LoggedBody(st.message));
      return true;
    }
    return chunk.metricvalues_size() < kChunk || ship();
  };

  std::string buf;
  std::vector<char> block(1 << 16);
  size_t start = 0;
  while (true) {
    ssize_t n = ::read(file.fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The file stays; the next pass starts it again from its first line.
      ERRORF("[cache][ReadThroughBuff]  read file err: %v\n", PathErrnoText("read", path, errno));
      return Resent::kNotDelivered;
    }
    if (n == 0) break;
    buf.erase(0, start);
    start = 0;
    buf.append(block.data(), static_cast<size_t>(n));
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!line(std::string_view(buf).substr(start, nl - start))) return Resent::kNotDelivered;
    }
  }
  if (start < buf.size() && !line(std::string_view(buf).substr(start))) return Resent::kNotDelivered;

  if (!Send(chunk, direct, paced) && !PersistentSend(chunk, direct, kWaitTime, paced)) return Resent::kNotDelivered;
  std::error_code ec;
  if (!fs::remove(path, ec) && ec)
    ERRORF("[cache][ReadThroughBuff]  remove file err: %v\n", PathErrnoText("remove", path, ec.value()));
  random_.Reseed();
  Pause(std::chrono::seconds(random_.Int(kWaitTime)));
  Pause(std::chrono::milliseconds(random_.Int(1000)));
  return Resent::kDelivered;
}

}  // namespace vigil
