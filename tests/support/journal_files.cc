#include "support/journal_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/subprocess.h"

namespace vigil::test_support {
namespace {

// The boot of every entry, in microseconds since the epoch (2020-09-13).
constexpr uint64_t kBootUsec = 1600000000000000;

}  // namespace

std::string JournalRemoteTool() {
  for (const char* p : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

void WriteJournalFile(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<JournalEntry>& entries) {
  const std::filesystem::path stream = dir.parent_path() / (name + ".export");
  {
    std::ofstream out(stream, std::ios::binary | std::ios::trunc);
    for (const auto& e : entries) {
      out << "__REALTIME_TIMESTAMP=" << e.realtime_usec
          << "\n"
          // One boot whose clock runs with the wall clock, as journald writes it: entries
          // are ordered (and a cursor found again) by their monotonic time within a boot.
          << "__MONOTONIC_TIMESTAMP=" << e.realtime_usec - kBootUsec << "\n"
          << "_BOOT_ID=0123456789abcdef0123456789abcdef\n"
          << "_TRANSPORT=" << e.transport << "\n"
          << "_HOSTNAME=" << e.host << "\n"
          << "MESSAGE=" << e.message << "\n\n";
    }
  }
  // Made beside the directory and moved in whole, so a reader never sees half a file.
  const std::filesystem::path made = dir.parent_path() / (name + ".journal");
  std::string out, err;
  const int rc = RunToEnd({JournalRemoteTool(), "--output=" + made.string(), stream.string()}, &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  std::filesystem::rename(made, dir / (name + ".journal"));
  std::filesystem::remove(stream);
}

}  // namespace vigil::test_support
