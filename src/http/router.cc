/*
 * Looks up handlers by exact method and path and turns a miss or a throwing handler into a reply;
 * routes must be registered before serving starts, since Dispatch reads both tables without a
 * lock.
 */
#include "http/router.h"

#include <httplib.h>

#include <exception>

#include "http/json_reply.h"
#include "log/std_logger.h"

namespace vigil {

void HttpRouter::Get(const std::string& path, HttpHandler handler) {
  routes_[{"GET", path}] = std::move(handler);
  get_paths_.insert(path);
}

void HttpRouter::Post(const std::string& path, HttpHandler handler) { routes_[{"POST", path}] = std::move(handler); }

void HttpRouter::Dispatch(const httplib::Request& req, httplib::Response& res) const {
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  const std::string& p = req.path;
  auto route = routes_.find({method, p});
  if (route == routes_.end()) {
    // Toggles the trailing slash: "/api/" gives "/api" and "/api" gives "/api/". The size test
    // below leaves out "/", whose toggled form would be empty.
    std::string other = (!p.empty() && p.back() == '/') ? p.substr(0, p.size() - 1) : p + "/";
    if (method == "GET" && p.size() > 1 && get_paths_.count(other)) {
      res.status = 301;
      res.set_header("Location", other);
      res.set_content("<a href=\"" + other + "\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8");
      return;
    }
    return ReplyText(res, 404, "404 page not found");
  }
  try {
    route->second(req, res);
  } catch (const std::exception& e) {
    STDLOGF("[http][recovery] handler fault on %s %s: %s", req.method, req.path, e.what());
    // A fresh response drops any headers or body the handler had set before it threw.
    res = httplib::Response();
    res.status = 500;
  } catch (...) {
    STDLOGF("[http][recovery] handler fault on %s %s: %s", req.method, req.path, "unknown fault");
    res = httplib::Response();
    res.status = 500;
  }
}

}  // namespace vigil
