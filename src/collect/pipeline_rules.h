#pragma once
// What the collectors once asked of shell pipelines around their tools, made in the
// process with each pipeline's exact rule: the text filters (head, awk, wc) over the
// output of a tool that still runs (top, ss), and the counts that need no tool at all (ls
// and wc over a descriptor directory, grep and awk over a status file, du, pgrep). The
// agent starts no shell and none of those programs for them. Readers take the /proc root,
// so tests give trees of their own; a test compares each with its pipeline on live
// processes.
#include <sys/types.h>

#include <absl/status/statusor.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "procfs/process_reader.h"

namespace vigil {

// "head -n N": the first `n` lines of `text`, each with its line end.
std::string_view FirstLines(std::string_view text, size_t n);

// "awk 'NR>1{++S[$1]}'": how many lines after the first have each first field (blanks
// and tabs separate fields; a blank line counts under "").
std::map<std::string, int64_t> CountByFirstField(std::string_view text);

// "ls -f /proc/PID/fd/ | wc -l": the entries of the process's descriptor directory, "."
// and ".." included; 0 when the directory cannot be read (the process has gone, or its
// descriptors are not for the agent to list), which is what the pipeline prints then.
int64_t DescriptorDirLines(const std::string& proc, uint32_t pid);

// "grep 'Name:' /proc/PID/status | awk '{print $2}'" with the line ends removed: the
// second field of every line holding "Name:", joined; empty when the file cannot be read.
std::string StatusNameField(const std::string& proc, uint32_t pid);

// "du -b DIR | awk '{print int($1/1024/1024)}'" for a directory that holds no directory,
// as the spool does: the apparent size (st_size) of the directory itself and of every
// entry directly inside it, links not followed, in whole MiB rounded down. An error when
// the directory cannot be read.
absl::StatusOr<int64_t> ApparentSizeMiB(const std::string& dir);

// "pgrep -f ERE": the pids, in ascending order, of the processes whose command line (its
// arguments joined by blanks; the process name when it has none, as for kernel threads)
// holds a match of the extended regular expression `ere`. `exclude` is left out, as pgrep
// leaves itself out. An error for an expression that does not compile.
absl::StatusOr<std::vector<pid_t>> PidsByCommandLine(const ProcessReader& reader, const std::string& ere,
                                                     pid_t exclude);

}  // namespace vigil
