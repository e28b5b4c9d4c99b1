/*
 * Turns a JSON configuration file into a shared, read-only record. ReadConfigFile reads the text
 * and hands it to ParseConfig, where a Decoder fills the record by walking the section tables and
 * then looks for missing sections; the value checks and the TLS files follow. Decoding errors
 * travel as exceptions inside ParseConfig and leave it as a null pointer with a message, while
 * ReadConfigFile reports through a status. LoadConfig publishes the record only after all of this
 * succeeded.
 */
#include "config/config_loader.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config_checks.h"
#include "config/config_fields.h"
#include "config/runtime_config.h"
#include "config/tls_material.h"
#include "log/std_logger.h"

namespace vigil {

namespace {

std::mutex g_file_mu;
std::string g_config_file;

using Json = nlohmann::ordered_json;

// Decoding failure with a readable message.
struct DecodeError {
  std::string msg;
};

// Numbers are shown with their value, since the type alone would not explain why 1.5 or 3000000000
// is refused for an int32.
std::string Describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "number " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number " + v.dump();
    default:
      return "value";
  }
}

[[noreturn]] void TypeError(const Json& v, const std::string& path, std::string_view type) {
  throw DecodeError{fmt::format("cannot unmarshal {} into field {} of type {}", Describe(v), path, type)};
}

// Members of a field type: a JSON value (null leaves the member as it is, except for
// lists, which it empties) of the member's type.

void Decode(const Json& v, const std::string& path, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) TypeError(v, path, "string");
  out = v.get<std::string>();
}

void Decode(const Json& v, const std::string& path, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) TypeError(v, path, "bool");
  out = v.get<bool>();
}

// A whole number within I's range.
template <class I>
void Int(const Json& v, const std::string& path, I& out, std::string_view type) {
  if (v.is_null()) return;
  // The library's is_number_integer is also true for unsigned values, so the second test leaves
  // only signed ones here. A parsed non-negative number takes the branch below, as one above the
  // int64 maximum would not survive get<int64_t>.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) TypeError(v, path, type);
    out = static_cast<I>(x);
    return;
  }
  if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    // Compared as unsigned: for int32, 2147483647 passes and 3000000000 is refused.
    if (x > static_cast<uint64_t>(std::numeric_limits<I>::max())) TypeError(v, path, type);
    out = static_cast<I>(x);
    return;
  }
  // Fractions end here, and so does 1.0, which the parser stores as a float.
  TypeError(v, path, type);
}

void Decode(const Json& v, const std::string& path, int64_t& out) { Int(v, path, out, "int64"); }

void Decode(const Json& v, const std::string& path, int32_t& out) { Int(v, path, out, "int32"); }

void Decode(const Json& v, const std::string& path, double& out) {
  if (v.is_null()) return;
  if (!v.is_number()) TypeError(v, path, "float64");
  out = v.get<double>();
}

void Decode(const Json& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) TypeError(v, path, "[]string");
  // A list in the file replaces the old content instead of adding to it. A null element becomes an
  // empty string, because Decode leaves `s` untouched.
  out.clear();
  for (const auto& e : v) {
    std::string s;
    Decode(e, path, s);
    out.push_back(std::move(s));
  }
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter where char is signed: std::tolower is undefined for negative values other
    // than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Calls fn(row) for the row of S that a member named `key` fills: the row named exactly
// `key`, else the first whose name equals it without regard to case. Other members are
// ignored.
template <class S, class Fn>
void WithField(std::string_view key, Fn&& fn) {
  // Shared by both passes, so fn runs at most once. The exact pass must finish first, or an
  // earlier row differing only in case could win.
  bool found = false;
  ForEachField<S>([&](const auto& row) {
    if (!found && row.name == key) {
      found = true;
      fn(row);
    }
  });
  ForEachField<S>([&](const auto& row) {
    if (!found && EqualFold(row.name, key)) {
      found = true;
      fn(row);
    }
  });
}

// Decodes a document into a fresh record and notes which sections it holds: a section is
// present once a non-null value has been decoded into it.
class Decoder {
 public:
  void Root(const Json& root, GlobalConfig& c) { Members(root, "", c); }

  // The first required section missing, breadth first (all top-level sections before the
  // sections inside them), named by its dotted path in lower case, the spelling of the
  // example file ("plugin" for the row "Plugin").
  void RequireSections(const GlobalConfig& c) const {
    std::vector<std::pair<int, std::string>> missing;
    FindMissing(c, "", 0, missing);
    if (missing.empty()) return;
    // FindMissing walks depth first; the recorded depth is what makes the choice breadth first.
    // With collector.diskstats (depth 1) and http (depth 0) both missing, http is named although
    // it was found later. Equal depths keep table order, as min_element returns the first minimum.
    auto first = std::min_element(missing.begin(), missing.end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    throw DecodeError{fmt::format("missing section \"{}\"", first->second)};
  }

 private:
  // The branch is chosen at compile time: a section goes back into Members, so nesting follows the
  // tables to any depth, and every other type goes to a Decode overload.
  template <class T>
  void Value(const Json& v, const std::string& path, T& out) {
    if constexpr (ConfigSection<T>) {
      if (v.is_null()) return;
      // The member's address is its identity, so RequireSections must be given the very record
      // that Root filled. An empty object counts as present.
      present_.insert(&out);
      Members(v, path, out);
    } else {
      Decode(v, path, out);
    }
  }

  template <class S>
  void Members(const Json& v, const std::string& path, S& out) {
    if (!v.is_object()) TypeError(v, path, SectionTable<S>::kType);
    // Members come in file order, so when both "cpu" and "CPU" occur, the later non-null value
    // stays.
    for (auto it = v.begin(); it != v.end(); ++it) {
      WithField<S>(it.key(), [&](const auto& row) {
        // The path is built from the table's spelling, not the file's: a bad "TIMEOUT" inside
        // "Transfer" is reported as transfer.timeout.
        Value(it.value(), path.empty() ? std::string(row.name) : path + "." + std::string(row.name), out.*row.member);
      });
    }
  }

  template <class S>
  void FindMissing(const S& s, const std::string& prefix, int depth,
                   std::vector<std::pair<int, std::string>>& missing) const {
    ForEachField<S>([&](const auto& row) {
      using T = typename std::remove_cvref_t<decltype(row)>::Value;
      if constexpr (kRequiredSection<T>) {
        std::string path = prefix + std::string(row.name);
        for (auto& ch : path) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A missing section is recorded without looking inside it, so its nested sections are not
        // listed too.
        if (!present_.count(&(s.*row.member))) {
          missing.emplace_back(depth, path);
        } else {
          FindMissing(s.*row.member, path + ".", depth + 1, missing);
        }
      }
    });
  }

  std::set<const void*> present_;
};

}  // namespace

std::string ConfigFile() {
  // The lock is held while the return value is copied, so a concurrent ReadConfigFile cannot
  // change the string midway.
  std::lock_guard lk(g_file_mu);
  return g_config_file;
}

ConfigPtr ParseConfig(const std::string& text, std::string& err) {
  try {
    Json root = Json::parse(text);
    // Writable only while it is decoded; returning it converts it to a pointer to const.
    auto cfg = std::make_shared<GlobalConfig>();
    Decoder decoder;
    decoder.Root(root, *cfg);
    decoder.RequireSections(*cfg);
    return cfg;
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.xxx] " tag.
    std::string_view w = e.what();
    if (auto p = w.find("] "); !w.empty() && w.front() == '[' && p != std::string_view::npos) w.remove_prefix(p + 2);
    // Copied because `w` points into the exception's own text.
    err = std::string(w);
  } catch (const DecodeError& e) {
    err = e.msg;
  }
  return nullptr;
}

absl::StatusOr<ConfigPtr> ReadConfigFile(const std::string& cfg, bool print) {
  if (cfg.empty()) {
    return absl::InvalidArgumentError("[ERROR][config][LoadConfig] use -c to specify configuration file");
  }
  struct stat st {};
  if (::stat(cfg.c_str(), &st) != 0) {
    return absl::NotFoundError(fmt::format(
        "[ERROR][config][LoadConfig] config file: {} is not existent. maybe you need `mv cfg.example.json cfg.json`",
        cfg));
  }
  {
    // Set before the file is read, so the path is remembered even if reading or parsing then
    // fails. A path that stat rejects leaves the previous one.
    std::lock_guard lk(g_file_mu);
    g_config_file = cfg;
  }
  std::ifstream in(cfg, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  // On Linux a directory can be opened and fails only when read, so the stat result decides and
  // supplies EISDIR. An empty file sets the fail bit on `ss`, not on `in`, and is refused later by
  // ParseConfig as invalid JSON.
  if (!in || in.bad() || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    // A code of OK would drop the message: errno 0 reads as "unknown".
    return absl::Status(
        e != 0 ? absl::ErrnoToStatusCode(e) : absl::StatusCode::kUnknown,
        fmt::format("[ERROR][config][LoadConfig] read config file: {} fail: read {}: {}", cfg, cfg, std::strerror(e)));
  }
  std::string err;
  auto parsed = ParseConfig(ss.str(), err);
  if (!parsed) {
    return absl::InvalidArgumentError(
        fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}", cfg, err));
  }
  if (std::string refused = CheckConfigValues(*parsed); !refused.empty()) {
    return absl::InvalidArgumentError(
        fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}", cfg, refused));
  }
  absl::StatusOr<std::shared_ptr<const TlsMaterial>> tls =
      LoadTlsMaterial(parsed->tls, std::filesystem::path(cfg).parent_path().string());
  if (!tls.ok()) {
    return absl::InvalidArgumentError(fmt::format("[ERROR][config][LoadConfig] parse config file: {} fail: {}", cfg,
                                                  std::string(tls.status().message())));
  }
  // With a null pointer the parsed record is used as it is. Otherwise it is copied, since it is
  // const, and the material is put into the copy before the caller sees it.
  if (*tls) {
    auto with_tls = std::make_shared<GlobalConfig>(*parsed);
    with_tls->tls.material = *std::move(tls);
    parsed = std::move(with_tls);
  }
  if (print) STDLOG(fmt::format("[INFO][config][LoadConfig] read config file: {} success", cfg));
  return ConfigPtr(std::move(parsed));
}

absl::Status LoadConfig(const std::string& cfg, bool print) {
  absl::StatusOr<ConfigPtr> read = ReadConfigFile(cfg, print);
  // Returning here keeps Reset from running, so a failed load leaves the current configuration in
  // place.
  if (!read.ok()) return read.status();
  ProcessConfig().Reset(*std::move(read));
  return absl::OkStatus();
}

}  // namespace vigil
