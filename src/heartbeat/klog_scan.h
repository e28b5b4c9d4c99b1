#pragma once
// The two scans of the followed file that place the follower after a (re)opening: how
// many lines the file has now, and where the recorded line is. Each opens the file anew
// and reads it from the start with a fixed buffer, so memory stays bounded whatever the
// file holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vigil {

// A line may be at most this long, its line end included. A longer line, or a read
// error, ends a scan early with the line "[sys][klog][filescaneof] scanner err: %s"; the
// count reached so far is the result (for the search: not found).
inline constexpr size_t kScanMaxLine = 65536;

// filescaneof: the number of lines the file has now; a final line without line end
// counts.
int64_t filescaneof(const std::string& path);

// filescanline: the number (from 1) of the first line equal to `text`, both compared
// after removing line feeds at either end; 0 when there is none.
int64_t filescanline(const std::string& path, std::string_view text);

}  // namespace vigil
