#pragma once
// Lists the entries of a /proc directory whose names are decimal numbers (processes,
// tasks) with getdents64 into a stack buffer: no directory stream is allocated, and no
// name is copied into a string.
#include <cstdint>
#include <string>
#include <vector>

namespace vigil {

// Appends the numeric names below `dir` (relative to `at`, a directory descriptor, or
// AT_FDCWD) to `out`, in directory order. Names of more than nine digits are left out. On
// failure `err` says which directory and why, and `out` may hold part of the listing.
bool AppendDigitEntries(int at, const char* dir, std::vector<uint32_t>& out, std::string& err);

}  // namespace vigil
