#include "heartbeat/klog_line.h"

#include <array>
#include <cstring>
#include <ctime>

namespace vigil {
namespace {

constexpr size_t kMaxHeader = 7;

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 or 2 digits (exactly 2 when `two`) at the front of `s`.
bool Number(std::string_view& s, bool two, int& out) {
  if (s.empty() || !Digit(s[0])) return false;
  out = s[0] - '0';
  size_t n = 1;
  if (s.size() > 1 && Digit(s[1])) {
    out = out * 10 + (s[1] - '0');
    n = 2;
  }
  if (two && n != 2) return false;
  s.remove_prefix(n);
  return true;
}

bool Consume(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// The stamp has no year: 29 February is always a valid stamp.
int DaysIn(int month) {
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[month - 1];
}

// The current local year, looked up again only once the cached one may have ended.
int CurrentYear() {
  thread_local std::time_t until = 0;
  thread_local int year = 0;
  const std::time_t now = std::time(nullptr);
  if (now >= until) {
    std::tm tm{};
    localtime_r(&now, &tm);
    year = tm.tm_year + 1900;
    std::tm next{};
    next.tm_year = tm.tm_year + 1;
    next.tm_mday = 1;
    next.tm_isdst = -1;
    until = std::mktime(&next);
  }
  return year;
}

// Local time to Unix seconds. Lines come in time order, so the start of the hour is
// converted once (the local zone changes its offset only at whole hours here) and the
// minutes and seconds added.
int64_t LocalSeconds(int year, int mon, int day, int hour, int min, int sec) {
  struct Hour {
    int year = -1, mon = 0, day = 0, hour = 0;
    int64_t start = 0;
  };
  thread_local Hour cached;
  if (cached.year != year || cached.mon != mon || cached.day != day || cached.hour != hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_isdst = -1;
    cached = {year, mon, day, hour, static_cast<int64_t>(std::mktime(&tm))};
  }
  return cached.start + min * 60 + sec;
}

// "Jan _2 15:04:05": English month abbreviation (any letter case), a day of one or two
// digits, 24-hour time with two-digit minutes and seconds; nothing else.
bool ParseStamp(std::string_view month, std::string_view day, std::string_view time, int year, int64_t& out) {
  static constexpr const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  if (month.size() != 3) return false;
  int mon = 0;
  for (int i = 0; i < 12 && !mon; ++i) {
    bool same = true;
    for (int j = 0; j < 3; ++j) same = same && (month[j] | 0x20) == names[i][j];
    if (same) mon = i + 1;
  }
  if (!mon) return false;
  int d = 0, h = 0, m = 0, s = 0;
  if (!Number(day, false, d) || !day.empty() || d < 1 || d > DaysIn(mon)) return false;
  if (!Number(time, false, h) || !Consume(time, ':') || !Number(time, true, m) || !Consume(time, ':') ||
      !Number(time, true, s) || !time.empty()) {
    return false;
  }
  if (h > 23 || m > 59 || s > 59) return false;
  out = LocalSeconds(year, mon, d, h, m, s);
  return true;
}

// "[digits.digits]" anywhere in `f`.
bool HasKernelTime(std::string_view f) {
  for (size_t p = f.find('['); p != std::string_view::npos; p = f.find('[', p + 1)) {
    size_t i = p + 1;
    size_t a = i;
    while (i < f.size() && Digit(f[i])) ++i;
    if (i == a || i >= f.size() || f[i] != '.') continue;
    size_t b = ++i;
    while (i < f.size() && Digit(f[i])) ++i;
    if (i == b || i >= f.size() || f[i] != ']') continue;
    return true;
  }
  return false;
}

}  // namespace

// `year` 0: the current year, looked up only for a kernel line.
static std::optional<klogInfo> Analyse(std::string_view text, int year) {
  // The first fields, split at every single blank (two blanks make an empty field), and
  // where each begins; the rest of the line is not split: joined again with single blanks
  // it would be the same text.
  std::array<std::string_view, kMaxHeader + 1> field;
  std::array<size_t, kMaxHeader + 1> start{};
  size_t n = 0;
  size_t pos = 0;
  while (n < field.size()) {
    size_t blank = text.find(' ', pos);
    start[n] = pos;
    field[n++] = text.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  if (n < 6) return std::nullopt;
  const size_t header = field[1].empty() ? 7 : 6;  // H, counted from 1
  // The facility field H-1: the text before its first ":" must be "kernel".
  std::string_view facility = field[header - 2];
  facility = facility.substr(0, facility.find(':'));
  if (facility != "kernel") return std::nullopt;
  // Nothing after the facility of a padded-day header: no field H.
  if (n < header) return std::nullopt;
  int64_t ts = 0;
  if (!ParseStamp(field[0], field[header - 5], field[header - 4], year ? year : CurrentYear(), ts)) {
    return std::nullopt;
  }
  klogInfo info;
  info.timeStamp = ts;
  info.facility = "kernel";
  const size_t machine = header - 1;  // field H, from 0
  if (!HasKernelTime(field[machine])) {
    info.message = std::string(text.substr(start[machine]));
  } else if (machine + 1 < n) {
    info.message = std::string(text.substr(start[machine + 1]));
  }
  return info;
}

std::optional<klogInfo> analysisKlogString(std::string_view text, int year) { return Analyse(text, year); }

std::optional<klogInfo> analysisKlogString(std::string_view text) { return Analyse(text, 0); }

}  // namespace vigil
