#pragma once
// Whether a socket uses a port: one ss pipeline per port, counting the lines whose local
// address (the next-to-last column) ends in ":" and the port.
#include <cstdint>
#include <string>
#include <string_view>

namespace vigil {

// The pipeline for `port`; the port enters it only as a decimal number.
std::string PortCommand(uint32_t port);

// The trimmed output as a count; 0 when it is not a number.
double ParsePortCount(std::string_view out);

}  // namespace vigil
