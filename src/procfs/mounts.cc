/*
 * Splits each mount line into views of the reader's buffer, so the reader must outlive the lines
 * it hands out.
 */
#include "procfs/mounts.h"

#include "procfs/text.h"

namespace vigil {

bool MountsReader::Read(std::vector<MountLine>& out, std::string& err) {
  out.clear();
  if (!buf_.Read(path_, err)) return false;
  LineReader lines(buf_.Text());
  std::string_view line;
  while (lines.Next(line)) {
    SplitFields(line, fields_);
    if (fields_.size() < 4) continue;
    out.push_back({fields_[0], fields_[1], fields_[2], fields_[3]});
  }
  return true;
}

}  // namespace vigil
