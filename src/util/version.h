#pragma once
// The agent's version, as `-v` prints it and "/api/version" reports it.
namespace vigil {

inline constexpr char kVersion[] = "2.4.8";

}  // namespace vigil
