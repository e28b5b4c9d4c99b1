#pragma once
// A route table: method and path to handler. Requests and replies are cpp-httplib's plain
// value types, which the event listener fills in and writes out.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vigil {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class HttpRouter {
 public:
  void Get(const std::string& path, HttpHandler handler);
  void Post(const std::string& path, HttpHandler handler);

  // Answers one request:
  // - HEAD is served by the GET route (the listener leaves the body out);
  // - a path without a route for the method answers 404 "404 page not found", except a
  //   GET for a path that differs from a GET route by a trailing "/", which is
  //   redirected there with 301;
  // - a handler that throws answers 500 with an empty body and writes a line on
  //   standard error.
  void Dispatch(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::map<std::pair<std::string, std::string>, HttpHandler> routes_;  // (method, path)
  std::set<std::string> get_paths_;
};

}  // namespace vigil
