/*
 * Serves plain-text diagnostics of the running process under /debug/pprof/. InstallProfiling
 * passes each handler through the caller's guard before it registers the route, and the page
 * bodies are built from /proc/self at request time. Profiles that the agent cannot produce answer
 * 501.
 */
#include "http/profiling.h"

#include <dirent.h>

#include <fstream>
#include <sstream>

#include <httplib.h>

#include "http/json_reply.h"

namespace vigil {

namespace {

// A file that cannot be opened gives an empty string, which callers must expect.
std::string ReadSelf(const std::string& name) {
  std::ifstream in("/proc/self/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "name: value" lines of /proc/self/status that start with one of the prefixes.
std::string StatusLines(std::initializer_list<const char*> prefixes) {
  std::istringstream in(ReadSelf("status"));
  std::string line, out;
  while (std::getline(in, line)) {
    for (const char* p : prefixes) {
      // rfind with position 0 matches at the start of the line alone. Lines come out in the file's
      // order, not that of the prefixes.
      if (line.rfind(p, 0) == 0) out += line + "\n";
    }
  }
  return out;
}

std::string Tasks() {
  std::string out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string tid = e->d_name;
      std::string comm = ReadSelf("task/" + tid + "/comm");
      std::string wchan = ReadSelf("task/" + tid + "/wchan");
      // comm already ends in a newline, so the fallback brings its own. It is needed because a
      // thread can end between the listing and the read.
      out += "task " + tid + " " + (comm.empty() ? "?\n" : comm);
      if (!wchan.empty()) out += "  waiting in " + wchan + "\n";
    }
    closedir(d);
  }
  return out;
}

}  // namespace

void InstallProfiling(HttpRouter& s, const std::function<HttpHandler(HttpHandler)>& guard) {
  // `guard` is held by reference, which is enough because it is called here, during installation.
  // `body` is copied into the handler, which outlives this call, and runs anew for each request.
  auto text = [&guard](std::function<std::string()> body) {
    return guard([body](const httplib::Request&, httplib::Response& res) { ReplyText(res, 200, body()); });
  };
  auto unsupported = guard([](const httplib::Request&, httplib::Response& res) {
    ReplyText(res, 501, "this profile is not available from this agent\n");
  });
  s.Get("/debug/pprof/", text([] {
          return std::string(
              "profiles:\n  cmdline\n  heap\n  threadcreate\n  tasks\n  symbol\n"
              "  block, mutex, profile, trace: not available\n");
        }));
  s.Get("/debug/pprof/heap", text([] {
          return StatusLines({"VmPeak", "VmSize", "VmHWM", "VmRSS", "RssAnon", "RssFile"});
        }));
  s.Get("/debug/pprof/block", unsupported);
  s.Get("/debug/pprof/threadcreate", text([] { return StatusLines({"Threads"}); }));
  s.Get("/debug/pprof/cmdline", text([] {
          std::string c = ReadSelf("cmdline");
          for (auto& ch : c) {
            // The kernel separates the arguments with NUL bytes, which become spaces so the page
            // reads as one line.
            if (ch == '\0') ch = ' ';
          }
          return c;
        }));
  s.Get("/debug/pprof/profile", unsupported);
  auto symbol = text([] { return std::string("num_symbols: 0\n"); });
  s.Get("/debug/pprof/symbol", symbol);
  s.Post("/debug/pprof/symbol", symbol);
  s.Get("/debug/pprof/trace", unsupported);
  s.Get("/debug/pprof/mutex", unsupported);
  s.Get("/debug/pprof/tasks", text(Tasks));
}

}  // namespace vigil
