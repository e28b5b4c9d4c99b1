#include "delivery/spool_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "config/global_config.h"
#include "log/log_text.h"
#include "log/logger.h"
#include "metric/metric_json.h"
#include "util/errno_text.h"
#include "util/private_file.h"

namespace vigil {
namespace fs = std::filesystem;

namespace {

constexpr size_t kWriteBuffer = 4096;

bool WriteAll(int fd, const std::string& data, std::string& err, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathErrnoText("write", path, errno);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Makes a newly created directory entry durable.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// True when the entry at `path` is there but is not our file (a link put in place of it).
bool TakenByOther(const std::string& path) { return IsNotOwnFile(CheckOwnFile(path)); }

}  // namespace

SpoolWriter::SpoolWriter(FileStates& states, Clock& clock, const RuntimeConfig& config)
    : states_(states), clock_(clock), config_(config) {}

int64_t SpoolWriter::SplitTime() const {
  ConfigPtr cfg = config_.Current();
  return cfg ? cfg->resend.splittime : 0;
}

bool SpoolWriter::startToStore(const std::string& dir, const Batch& batch) {
  std::lock_guard lk(mu_);
  // Batches held earlier go first, so the spool keeps the order of arrival.
  auto& held = held_[dir];
  while (!held.empty()) {
    if (!WriteLocked(dir, held.front())) {
      HoldLocked(dir, batch);
      return false;
    }
    heldSamples_[dir] -= held.front().metricvalues_size();
    held.pop_front();
  }
  if (!WriteLocked(dir, batch)) {
    HoldLocked(dir, batch);
    return false;
  }
  return true;
}

bool SpoolWriter::FlushHeld(const std::string& dir) {
  std::lock_guard lk(mu_);
  auto& held = held_[dir];
  while (!held.empty()) {
    if (!WriteLocked(dir, held.front())) return false;
    heldSamples_[dir] -= held.front().metricvalues_size();
    held.pop_front();
  }
  return true;
}

int64_t SpoolWriter::HeldSamples(const std::string& dir) const {
  std::lock_guard lk(mu_);
  auto it = heldSamples_.find(dir);
  return it == heldSamples_.end() ? 0 : it->second;
}

bool SpoolWriter::WriteLocked(const std::string& dir, const Batch& batch) {
  const int64_t now = UnixSeconds(clock_);
  const int64_t ts = storeTimeStamp_.load();
  std::string name;
  // The file this writer started is continued unless something else has taken its name.
  if (ts == 0 || now - ts > SplitTime() || TakenByOther(dir + "/" + std::to_string(ts))) {
    if (auto n = getDataFileName(dir)) {
      name = *n;
    } else if (ts != 0) {
      name = std::to_string(ts);
    } else {
      // No file of this process yet and none can be named: the batch stays in memory
      // rather than going to a made-up name that retention would delete unsent.
      return false;
    }
  } else {
    name = std::to_string(ts);
  }
  if (!StoreThroughBuff(dir + "/" + name, batch)) return false;
  int64_t secs = 0;
  std::string err;
  if (ParseSpoolName(name, secs, err)) written_.insert(secs);
  wrote_.store(true);
  return true;
}

void SpoolWriter::CloseWritten() {
  if (!wrote_.load()) return;
  std::lock_guard lk(mu_);
  for (int64_t name : written_) states_.MarkClosed(name);
  written_.clear();
  wrote_.store(false);
  // The next batch spooled names its file anew, and never a closed one.
  storeTimeStamp_.store(0);
  states_.NewFiles().Notify();
}

void SpoolWriter::HoldLocked(const std::string& dir, const Batch& batch) {
  auto& held = held_[dir];
  int64_t& count = heldSamples_[dir];
  held.push_back(batch);
  count += batch.metricvalues_size();
  ERRORF("[cache][startToStore] spool %s cannot be written now, %d samples held in memory\n", dir, count);
  while (count > kMaxHeldSamples && held.size() > 1) {
    int64_t n = held.front().metricvalues_size();
    held.pop_front();
    count -= n;
    ERRORF("[cache][startToStore] spool %s still cannot be written, dropped %d oldest held samples\n", dir, n);
  }
}

std::optional<std::string> SpoolWriter::CreateNamed(const std::string& dir, int64_t now) {
  std::string name = std::to_string(now);
  std::string path = dir + "/" + name;
  // Never truncates: a file of that name may already hold batches. A link of that name
  // is not followed: no name this time (the batch is held, the next second names another).
  absl::StatusOr<int> fd = OpenForAppend(path, kSpoolFileMode);
  if (!fd.ok()) {
    ERRORF("[cache][getDataFileName] Create file %s err: %v\n", path, std::string(fd.status().message()));
    return std::nullopt;
  }
  ::close(*fd);
  SyncDir(dir);
  storeTimeStamp_.store(now);
  states_.NewFiles().Notify();
  return name;
}

std::optional<std::string> SpoolWriter::getDataFileName(const std::string& dir) {
  const int64_t now = UnixSeconds(clock_);
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (absl::Status st = MakePrivateDir(dir); !st.ok()) {
      ERRORF("[cache][getDataFileName] Create directory: %s, err: %v\n", dir, std::string(st.message()));
      return std::nullopt;
    }
  }
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    ERRORF("[cache][getDataFileName] Find data dir err: %v\n", PathErrnoText("open", dir, ec.value()));
    return std::nullopt;
  }
  if (names.empty()) return CreateNamed(dir, now);
  bool any = false;
  int64_t newest = 0;
  for (const auto& n : names) {
    int64_t secs = 0;
    std::string err;
    if (!ParseSpoolName(n, secs, err)) {
      // Names come from whoever can write the directory: escaped like any outside text.
      ERRORF("[cache][getDataFileName] Invalid file Name: %s, err: %v\n", LoggedBody(n), LoggedBody(err));
      continue;
    }
    const std::string path = dir + "/" + n;
    if (absl::Status st = CheckOwnFile(path); IsNotOwnFile(st)) {
      if (reported_.First(path)) {
        ERRORF("[cache][getDataFileName] Skip file %s, err: %v\n", n, std::string(st.message()));
      }
      continue;
    }
    if (secs - now > kMaxSpoolNameAhead) {
      if (reported_.First(path)) {
        ERRORF("[cache][getDataFileName] Skip file %s, err: named more than %d seconds ahead of now\n", n,
               kMaxSpoolNameAhead);
      }
      continue;
    }
    if (!any || secs > newest) newest = secs;
    any = true;
  }
  // A directory that holds no spool file at all gets its first one, as an empty one does.
  if (!any) return CreateNamed(dir, now);
  // A closed file is never appended to (its re-send may be under way): the new file is
  // named after it even when the clock still reads its second.
  if (states_.IsClosed(newest)) return CreateNamed(dir, std::max(now, newest + 1));
  if (now - newest <= SplitTime()) return std::to_string(newest);
  return CreateNamed(dir, now);
}

bool SpoolWriter::StoreThroughBuff(const std::string& path, const Batch& batch) {
  const std::string name = fs::path(path).filename().string();
  states_.ModifyFileState(name, true);
  // Read access too: the last byte is checked before appending.
  absl::StatusOr<int> opened = OpenForAppend(path, kSpoolFileMode, /*read=*/true);
  if (!opened.ok() && absl::IsNotFound(opened.status())) {
    // The file name is shared by both spools, so the other spool's directory may not
    // exist yet: create it rather than lose the batch.
    if (MakePrivateDir(fs::path(path).parent_path().string()).ok()) {
      opened = OpenForAppend(path, kSpoolFileMode, /*read=*/true);
    }
  }
  if (!opened.ok()) {
    ERRORF("[cache][storeThroughBuff] failed to open write file: %v\n", std::string(opened.status().message()));
    states_.ModifyFileState(name, false);
    return false;
  }
  const int fd = *opened;
  std::string buf;
  buf.reserve(2 * kWriteBuffer);
  // A crash in the middle of a write can leave a last line without its line feed. Start
  // on a fresh line, so that fragment stays a line of its own and the first sample
  // written now is not glued to it.
  struct stat st {};
  const bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
  if (!fresh && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buf.push_back('\n');
  }
  bool ok = true;
  std::string err;
  for (const auto& m : batch.metricvalues()) {
    AppendMetricValueJson(m, buf);  // a value without a JSON form leaves an empty line
    buf.push_back('\n');
    if (buf.size() >= kWriteBuffer) {
      if (!WriteAll(fd, buf, err, path)) {
        ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", ShortText(m), err);
        ok = false;
        break;
      }
      buf.clear();
    }
  }
  if (ok && !buf.empty() && !WriteAll(fd, buf, err, path)) {
    ERRORF("[cache][storeThroughBuff] Write data: %v error: %v\n", "(last buffer)", err);
    ok = false;
  }
  // Synced before the caller forgets the batch: a crash or power loss right after this
  // returns loses nothing.
  if (ok && ::fdatasync(fd) != 0) {
    ERRORF("[cache][storeThroughBuff] failed to sync write file: %v\n", PathErrnoText("sync", path, errno));
    ok = false;
  }
  if (ok && fresh) SyncDir(fs::path(path).parent_path().string());  // the file's entry too
  if (::close(fd) != 0 && ok) {
    ERRORF("[cache][storeThroughBuff] failed to close write file: %v\n", PathErrnoText("close", path, errno));
    ok = false;
  }
  states_.ModifyFileState(name, false);
  return ok;
}

}  // namespace vigil
