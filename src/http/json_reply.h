#pragma once
// JSON replies of the local API: keys in lexical order, "<", ">" and "&" escaped as
// \u003c, \u003e and \u0026, other text as UTF-8.
#include <string>

#include <nlohmann/json.hpp>

namespace httplib {
struct Response;
}

namespace vigil {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";
inline constexpr const char* kTextType = "text/plain; charset=utf-8";

// Maps (nlohmann::json) come out with sorted keys; records (ordered_json) keep their
// field order.
std::string JsonText(const nlohmann::json& v);
std::string JsonText(const nlohmann::ordered_json& v);
void ReplyJson(httplib::Response& res, int status, const nlohmann::json& v);
void ReplyJson(httplib::Response& res, int status, const nlohmann::ordered_json& v);
void ReplyText(httplib::Response& res, int status, const std::string& text);

}  // namespace vigil
