#pragma once
// Cgroup hierarchies for the limit tests: a version 1 or version 2 tree under a temporary
// directory and a mount table naming it. Nothing here touches the host's own hierarchy.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/temp_dir.h"

namespace vigil::test_support {

class CGroupTree {
 public:
  // Version 2: a "cgroup2" mount at <tmp>/cg/unified after some other file systems.
  // Version 1: the usual layout at <tmp>/cg/v1: a tmpfs, then "cgroup" mounts of name=systemd,
  // cpu,cpuacct and memory, with "cpu" a link to "cpu,cpuacct" as systemd makes it.
  explicit CGroupTree(bool v2) : v2_(v2) {
    namespace fs = std::filesystem;
    const std::string cg = Root();
    fs::create_directories(cg);
    std::string table =
        "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
        "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n";
    if (v2) {
      table += "cgroup2 " + cg + " cgroup2 rw,nosuid,nodev,noexec,relatime,nsdelegate 0 0\n";
    } else {
      fs::create_directories(cg + "/systemd");
      fs::create_directories(cg + "/cpu,cpuacct");
      fs::create_directories(cg + "/memory");
      fs::create_directory_symlink("cpu,cpuacct", cg + "/cpu");
      table += "tmpfs " + cg + " tmpfs ro,nosuid,nodev,noexec,mode=755 0 0\n";
      table += "cgroup " + cg + "/systemd cgroup rw,nosuid,nodev,noexec,relatime,xattr,name=systemd 0 0\n";
      table += "cgroup " + cg + "/cpu,cpuacct cgroup rw,nosuid,nodev,noexec,relatime,cpu,cpuacct 0 0\n";
      table += "cgroup " + cg + "/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n";
    }
    table += "tmpfs /run tmpfs rw,nosuid,nodev,size=1024k 0 0\n";
    tmp_.Write("mounts", table);
  }

  bool v2() const { return v2_; }
  std::string Mounts() const { return tmp_.str() + "/mounts"; }
  // The hierarchy's root: the version 2 mount, or the directory holding the version 1
  // mounts.
  std::string Root() const { return tmp_.str() + (v2_ ? "/cg/unified" : "/cg/v1"); }
  // The agent's groups as the tree holds them (a version 1 "cpu" link resolved).
  std::string CpuGroup() const { return Root() + (v2_ ? "/vigil3_agent" : "/cpu,cpuacct/vigil3_agent"); }
  std::string MemGroup() const { return Root() + (v2_ ? "/vigil3_agent" : "/memory/vigil3_agent"); }

  // Every regular file below the root by path relative to it, with its content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Root())) {
      if (e.is_regular_file() && !e.is_symlink()) {
        out[std::filesystem::relative(e.path(), Root()).string()] = ReadFile(e.path());
      }
    }
    return out;
  }
  // Every directory below the root named like the agent's group, relative to the root.
  std::set<std::string> Groups() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Root())) {
      if (e.is_directory() && !e.is_symlink() && e.path().filename() == "vigil3_agent") {
        out.insert(std::filesystem::relative(e.path(), Root()).string());
      }
    }
    return out;
  }

 private:
  bool v2_;
  TempDir tmp_;
};

}  // namespace vigil::test_support
