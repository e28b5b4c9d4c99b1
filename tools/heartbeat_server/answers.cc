/*
 * Turns the text of a JSON file into ready-made protobuf responses and hands them out as a shared
 * snapshot, rebuilt only when the file's stat data changes. Current compares that data under the
 * lock, reads the file and passes its text to ParseAnswers, and only a full success replaces the
 * snapshot. A caller keeps its own shared_ptr, so a reload does not disturb an answer already
 * being prepared.
 */
#include "answers.h"

#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace heartbeat_server {

bool ParseAnswers(const std::string& text, Answers& out, std::string& err) {
  // With exceptions turned off, malformed text comes back as a discarded value instead of a throw.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    err = "not a JSON object";
    return false;
  }
  // The rule and item lists are the responses' own fields: the protobuf JSON reader fills
  // each response from the members it knows.
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  // Both start as empty objects, so a document without these members still yields "{}", which
  // parses into an empty response.
  nlohmann::json klog = nlohmann::json::object(), items = nlohmann::json::object();
  if (doc.contains("KlogConfs")) klog["KlogConfs"] = doc["KlogConfs"];
  for (const char* k : {"MonitorItems", "MonitorProcesses", "MonitorPorts"}) {
    if (doc.contains(k)) items[k] = doc[k];
  }
  // Filled aside and moved out at the end, so a failure halfway leaves `out` untouched.
  Answers a;
  if (auto st = google::protobuf::util::JsonStringToMessage(klog.dump(), &a.klog, opts); !st.ok()) {
    err = "KlogConfs: " + st.ToString();
    return false;
  }
  if (auto st = google::protobuf::util::JsonStringToMessage(items.dump(), &a.items, opts); !st.ok()) {
    err = "MonitorItems/MonitorProcesses/MonitorPorts: " + st.ToString();
    return false;
  }
  if (doc.contains("FailMethods")) {
    if (!doc["FailMethods"].is_array()) {
      err = "FailMethods: not an array";
      return false;
    }
    for (const auto& m : doc["FailMethods"]) {
      if (m.is_string()) a.fail.insert(m.get<std::string>());
    }
  }
  if (doc.contains("DelayMs") && doc["DelayMs"].is_number_integer()) a.delay_ms = doc["DelayMs"].get<int>();
  out = std::move(a);
  return true;
}

AnswersFile::AnswersFile(std::string path) : path_(std::move(path)) {}

std::shared_ptr<const Answers> AnswersFile::Current() {
  std::lock_guard lk(mu_);
  if (path_.empty()) return current_;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return current_;
  if (loaded_ && st.st_ino == seen_.st_ino && st.st_size == seen_.st_size &&
      st.st_mtim.tv_sec == seen_.st_mtim.tv_sec && st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec) {
    return current_;
  }
  // Noted before parsing, so a malformed file is reported once and not read again until its stat
  // data changes.
  seen_ = st;
  loaded_ = true;
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  auto next = std::make_shared<Answers>();
  std::string err;
  if (!ParseAnswers(ss.str(), *next, err)) {
    std::fprintf(stderr, "answers %s: %s; keeping the previous answers\n", path_.c_str(), err.c_str());
    std::fflush(stderr);
    return current_;
  }
  current_ = std::move(next);
  std::printf("answers read from %s: %d kernel-log rules, %d monitor items, %d processes, %d ports\n", path_.c_str(),
              current_->klog.klogconfs_size(), current_->items.monitoritems_size(),
              current_->items.monitorprocesses_size(), current_->items.monitorports_size());
  std::fflush(stdout);
  return current_;
}

}  // namespace heartbeat_server
