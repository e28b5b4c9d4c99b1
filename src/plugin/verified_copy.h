#pragma once
// The bytes a plugin run executes are the bytes whose digest was checked. After the
// check of the plugin directory's scripts, each script is copied into a private
// directory of the agent, `<plugin.dir>/.verified/<md5 of the plugin's identity>/`
// (mode 0700), its digest computed over the very bytes written, and the copy put in
// place (by a rename) only when that digest is the expected one. The run executes the
// copy. Neither a second item that names the same file nor anyone who can write the
// plugin directory can swap the script between the check and the run: nothing but this
// code writes below `.verified`, and a copy in place is never written again.
//
// The scripts of one plugin share their folder, so a script finds its companion files
// next to itself as it does in the plugin directory.
#include <absl/status/statusor.h>

#include <set>
#include <string>
#include <vector>

namespace vigil {

// The private directory's name inside the plugin directory; the directory clean-up
// leaves it alone.
inline constexpr char kVerifiedDirName[] = ".verified";

// Copies every script of the plugin `identity` (`names[k]` with digest `sums[k]`, plain
// file names) from `dir` into its private folder unless it is there already, and returns
// the path of the first script's copy. An error names the file; a script whose bytes
// differ from `sums[k]` while copied is not put in place.
absl::StatusOr<std::string> PrepareVerifiedCopy(const std::string& dir, const std::string& identity,
                                                const std::vector<std::string>& names,
                                                const std::vector<std::string>& sums);

// Removes the private folders of every identity not in `keep`.
void RemoveStaleVerifiedCopies(const std::string& dir, const std::set<std::string>& keep);

// The folder name of `identity` (32 lower-case hexadecimal digits).
std::string VerifiedFolderName(const std::string& identity);

}  // namespace vigil
