#include "http/config_json.h"

#include "config/config_fields.h"

namespace vigil {

namespace {

using J = nlohmann::ordered_json;

// A section is an object of its table's rows; any other member is its JSON value.
template <class T>
J ToJson(const T& v) {
  if constexpr (ConfigSection<T>) {
    J j = J::object();
    ForEachField<T>([&](const auto& row) { j[std::string(row.name)] = ToJson(v.*row.member); });
    return j;
  } else {
    return J(v);
  }
}

}  // namespace

nlohmann::ordered_json ConfigToJson(const GlobalConfig& c) { return ToJson(c); }

}  // namespace vigil
