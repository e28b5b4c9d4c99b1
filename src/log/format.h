#pragma once
// printf-style formatting for log lines. "%v" and "%s" print any value in its default
// form; other conversions (%d, %x, %.2f, ...) follow printf. Missing arguments leave the
// conversion text as it stands.
#include <fmt/format.h>
#include <fmt/printf.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace vigil {
namespace detail {

inline void AppendLiteral(std::string& out, std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i) {
    out.push_back(lit[i]);
    if (lit[i] == '%' && i + 1 < lit.size() && lit[i + 1] == '%') ++i;
  }
}

// Finds the next conversion at or after pos; returns npos when there is none.
// Sets spec_end to one past the conversion character.
inline size_t NextConversion(std::string_view f, size_t pos, size_t& spec_end) {
  while (true) {
    size_t p = f.find('%', pos);
    if (p == std::string_view::npos || p + 1 >= f.size()) return std::string_view::npos;
    if (f[p + 1] == '%') {
      pos = p + 2;
      continue;
    }
    size_t q = p + 1;
    while (q < f.size() && std::string_view("-+ #0123456789.*lhzjt").find(f[q]) != std::string_view::npos) ++q;
    if (q >= f.size()) return std::string_view::npos;
    spec_end = q + 1;
    return p;
  }
}

template <class T>
void AppendValue(std::string& out, std::string_view conversion, const T& v) {
  char conv = conversion.back();
  if (conv == 'v' || conv == 's') {
    fmt::format_to(std::back_inserter(out), "{}", v);
    return;
  }
  if constexpr (std::is_arithmetic_v<T> || std::is_pointer_v<T> || std::is_convertible_v<const T&, std::string_view>) {
    try {
      out += fmt::sprintf(std::string(conversion), v);
      return;
    } catch (const fmt::format_error&) {
    }
  }
  fmt::format_to(std::back_inserter(out), "{}", v);
}

inline void FormatRest(std::string& out, std::string_view f) { AppendLiteral(out, f); }

template <class T, class... Rest>
void FormatRest(std::string& out, std::string_view f, const T& first, const Rest&... rest) {
  size_t end = 0;
  size_t p = NextConversion(f, 0, end);
  if (p == std::string_view::npos) {
    AppendLiteral(out, f);
    return;
  }
  AppendLiteral(out, f.substr(0, p));
  AppendValue(out, f.substr(p, end - p), first);
  FormatRest(out, f.substr(end), rest...);
}

}  // namespace detail

template <class... A>
std::string Sprintf(std::string_view f, const A&... args) {
  std::string out;
  out.reserve(f.size() + 16 * sizeof...(args));
  detail::FormatRest(out, f, args...);
  return out;
}

// Values in their default form separated by single blanks.
template <class... A>
std::string JoinValues(const A&... args) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), fmt::format_to(std::back_inserter(out), "{}", args), first = false), ...);
  return out;
}

}  // namespace vigil
