#include "http/json_reply.h"

#include <httplib.h>

namespace vigil {

namespace {

std::string EscapeMarkup(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + 16);
  // These characters only occur inside strings in JSON text, so escaping them everywhere
  // is exact.
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Replacement keeps invalid UTF-8 from aborting a reply.
std::string JsonText(const nlohmann::json& v) {
  return EscapeMarkup(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string JsonText(const nlohmann::ordered_json& v) {
  return EscapeMarkup(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void ReplyJson(httplib::Response& res, int status, const nlohmann::json& v) {
  res.status = status;
  res.set_content(JsonText(v), kJsonType);
}

void ReplyJson(httplib::Response& res, int status, const nlohmann::ordered_json& v) {
  res.status = status;
  res.set_content(JsonText(v), kJsonType);
}

void ReplyText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

}  // namespace vigil
