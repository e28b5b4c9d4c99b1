#pragma once
// What a spool directory holds, read back for assertions.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vigil::test_support {

// The tags of the decodable samples of each file in `dir`, by file name, in file order.
std::map<std::string, std::vector<std::string>> SpoolContents(const std::filesystem::path& dir);

}  // namespace vigil::test_support
