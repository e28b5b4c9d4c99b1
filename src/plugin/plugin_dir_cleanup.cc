/*
 * Reads all names of the plugin directory first, then removes those that no item of the answer
 * mentions, so deletions cannot disturb the listing. Sorting makes the order of the printed lines
 * predictable. If the listing breaks off midway, nothing is removed.
 */
#include "plugin/plugin_dir_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "log/log_text.h"
#include "plugin/script_fetch.h"
#include "plugin/verified_copy.h"

namespace vigil {

bool CleanPluginDir(const std::string& dir, const vigil3::MonitorItemsResponse& answer, const OutputLine& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    out("[cron][syncMinePlugins] Read dir error: " + dir + "\n");
    return false;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const bool read_failed = errno != 0;
  std::sort(names.begin(), names.end());
  const int dirfd = ::dirfd(d);
  if (read_failed) {
    ::closedir(d);
    out("[cron][syncMinePlugins] Read dir error: " + dir + "\n");
    return false;
  }
  for (const auto& name : names) {
    // A script name "check_disk.sh" also keeps an entry called "disk.sh".
    const bool listed =
        std::any_of(answer.monitoritems().begin(), answer.monitoritems().end(),
                    [&](const vigil3::MonitorItem& item) { return item.scriptname().find(name) != std::string::npos; });
    if (listed || IsDownloadInProgress(name) || name == kVerifiedDirName) continue;
    // Relative to the open directory: only its own entries, and a link is removed as such.
    int rc = ::unlinkat(dirfd, name.c_str(), 0);
    // Linux answers EISDIR for a directory, which needs AT_REMOVEDIR.
    if (rc != 0 && errno == EISDIR) rc = ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    out(std::string("[cron][syncMinePlugins] ") + (rc == 0 ? "Succeed" : "Fail") +
        " to delete file: " + LoggedBody(name) + "\n");
  }
  ::closedir(d);
  // Failed removals are only printed; the result stays true.
  return true;
}

}  // namespace vigil
