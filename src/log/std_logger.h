#pragma once
// The plain standard logger: lines on standard error with the local date, time and the
// source position of the call, written at once. Used before the file logger exists and
// for the start and stop lines.
#include <string_view>

#include "log/format.h"

namespace vigil {

void StdLogWrite(const char* file, int line, std::string_view msg);

}  // namespace vigil

// Values joined by blanks.
#define STDLOG(...) ::vigil::StdLogWrite(__FILE__, __LINE__, ::vigil::JoinValues(__VA_ARGS__))
// printf-style.
#define STDLOGF(...) ::vigil::StdLogWrite(__FILE__, __LINE__, ::vigil::Sprintf(__VA_ARGS__))
