/*
 * Deletes old log files in two passes: first by modification time, then, if too many numbered
 * files are left, by distance from the highest file number. CleanLog repeats this on a timer until
 * a stop is requested, and LogFileNumber supplies the numbers for the second pass.
 */
#include "log/log_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "log/logger.h"

namespace vigil {

namespace fs = std::filesystem;

// Cuts the name at its first dot, skips 13 characters and reads the rest as the number:
// "abcdefghijklm7.log" gives 7. If that rest is empty, has trailing letters or overflows, the
// number is 0; a stem shorter than 13 returns false and leaves `number` unset.
bool LogFileNumber(const std::string& name, int64_t& number) {
  std::string stem = name.substr(0, name.find('.'));
  if (stem.size() < 13) return false;
  std::string digits = stem.substr(13);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  number = (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty()) ? v : 0;
  return true;
}

namespace {

void RemoveLog(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(path, ec) && !ec) {
    INFOF("[cron][CleanLog] remove log %s success", path.string());
  } else {
    ERRORF("[cron][CleanLog] remove log %s failed: %s", path.string(), ec ? ec.message() : "no such file");
  }
}

}  // namespace

void cleanLog(const LogCleanupSettings& lc, Clock& clock) {
  // An empty prefix would match every name below and so put all files of the directory up for
  // removal.
  if (lc.logprefix.empty()) return;
  const int64_t retention = std::max<int64_t>(lc.logretention, 3600);

  std::error_code ec;
  fs::path dir = fs::absolute(lc.logdir, ec);
  if (ec) {
    ERROR("[cron][CleanLog] can not get absolute path of log", ec.message());
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    ERROR("[cron][CleanLog] read log dir failed:", ec.message());
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  // Without a file size the logger rotates at 50 MiB; the count rule uses the same.
  const int64_t size = lc.logsize > 0 ? lc.logsize : 50;
  // A total of 500 with size 50 gives 10: with more than 10 files left and a highest number of 25,
  // number 14 is removed and 15 stays.
  const int64_t limit = lc.logtotalsize / size;
  const int64_t oldest = UnixSeconds(clock) - retention;

  struct Numbered {
    std::string name;
    int64_t number;
  };
  std::vector<Numbered> recorded;
  for (const auto& e : entries) {
    std::string name = e.path().filename().string();
    std::error_code sec;
    if (e.is_directory(sec) || name.rfind(lc.logprefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (st.st_mtime < oldest) {
      RemoveLog(dir / name);
      continue;
    }
    int64_t number = 0;
    if (LogFileNumber(name, number)) recorded.push_back({name, number});
  }
  if (static_cast<int64_t>(recorded.size()) <= limit) return;
  int64_t highest = 0;
  for (const auto& r : recorded) highest = std::max(highest, r.number);
  for (const auto& r : recorded) {
    if (std::llabs(highest - r.number) > limit) RemoveLog(dir / r.name);
  }
}

void CleanLog(const std::function<LogCleanupSettings()>& settings, std::stop_token stop, Clock& clock) {
  // Cleans once before the first wait and asks for the settings anew each round, so changed
  // settings apply from the next round.
  do {
    cleanLog(settings(), clock);
  } while (clock.SleepFor(kLogCleanupPeriod, stop));
}

}  // namespace vigil
