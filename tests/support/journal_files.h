#pragma once
// Journal files for tests, in a directory of the test's own: systemd-journal-remote (from
// Debian's package) turns a journal export stream into a journal file, which sd-journal
// then reads as it reads the system journal.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vigil::test_support {

struct JournalEntry {
  std::string message;
  uint64_t realtime_usec = 0;
  std::string transport = "kernel";
  std::string host = "web1";
};

// The tool's path; empty when it is not installed.
std::string JournalRemoteTool();

// Writes `entries` as the journal file `dir`/`name`.journal; a failure fails the test.
void WriteJournalFile(const std::filesystem::path& dir, const std::string& name,
                      const std::vector<JournalEntry>& entries);

}  // namespace vigil::test_support
