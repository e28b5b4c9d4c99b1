#pragma once
// Follows a file by name, as `tail -F` does: delivers each line as it is written, with
// its number counted from 1 since the file was last (re)opened; when the file is moved
// away, deleted or truncated it reopens it (waiting until a file of that name exists
// again) and starts again at its first line.
//
// It waits on inotify, watching the file and its directory, so an idle file costs no CPU;
// where inotify cannot be had (no instances left, the directory missing) it polls at a slow
// pace instead, and even with inotify it looks again now and then, in case an event was
// missed. Lines are bounded (LineReader), so is its memory.
//
// The file is opened by OpenFollowedFile: a symbolic link at the path that belongs to
// another user than root or the agent's is not followed, the file counts as missing (one
// WARN line in the agent's log says why) and is waited for.
#include <absl/status/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace vigil {

struct FollowerOptions {
  // How often to look when inotify is not watching.
  Duration poll = std::chrono::seconds(1);
  // How often to look anyway while inotify is watching.
  Duration recheck = std::chrono::seconds(10);
  // The follower's own events (waiting for the file, reopening it); empty: one line each
  // on standard error.
  std::function<void(const std::string& event)> on_event;
  // Tests: no inotify, polling only.
  bool use_inotify = true;
};

class FileFollower {
 public:
  using LineFn = std::function<void(std::string_view line, int64_t lineno)>;

  explicit FileFollower(std::string path, FollowerOptions options = {});

  // Follows from the first line of the file until `stop` is requested (OK then). An error
  // only when following cannot start at all.
  absl::Status Run(std::stop_token stop, const LineFn& fn);

 private:
  void Event(const std::string& text) const;

  const std::string path_;
  const FollowerOptions options_;
};

}  // namespace vigil
