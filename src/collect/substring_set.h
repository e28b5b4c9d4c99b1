#pragma once
// Which of many needles occur in a text, in one scan of the text (the Aho-Corasick
// automaton): the cost of a scan is the length of the text plus the needles found,
// whatever the number of needles. The process collectors match thousands of watched
// names against every command line or "ps aux" line of a pass with it.
//
// Needles are plain bytes, compared exactly; an empty needle occurs in every text.
//
// Not thread-safe: a scan uses scratch space of the set. Build one per task.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vigil {

class SubstringSet {
 public:
  // Needle i is `needles[i]`; equal needles are kept apart (each is found).
  explicit SubstringSet(const std::vector<std::string_view>& needles);

  // Whether some needle occurs in `text`.
  bool AnyIn(std::string_view text) const;
  // Appends to `found` the index of every needle that occurs in `text`, each once, in no
  // particular order.
  void FindIn(std::string_view text, std::vector<uint32_t>& found) const;

  size_t size() const { return needle_count_; }

 private:
  static constexpr int32_t kNone = -1;

  int32_t Child(int32_t node, uint8_t byte) const;
  int32_t Step(int32_t node, uint8_t byte) const;
  void Report(int32_t node, std::vector<uint32_t>& found) const;

  size_t needle_count_ = 0;
  // Per node: its edges (sorted by byte) in edge_bytes_/edge_targets_ from edge_begin_[n]
  // to edge_begin_[n + 1]; the failure link (longest proper suffix that is a node); the
  // nearest node on the failure chain that ends a needle (kNone when none); the needles
  // it ends, as a list through next_needle_.
  std::vector<uint32_t> edge_begin_;
  std::vector<uint8_t> edge_bytes_;
  std::vector<int32_t> edge_targets_;
  std::vector<int32_t> fail_;
  std::vector<int32_t> output_link_;
  std::vector<int32_t> first_needle_;
  std::vector<int32_t> next_needle_;
  int32_t root_next_[256];  // the root's edges as a table: most steps start there
  // FindIn's scratch: the scan number that last reported each node. A node reported in
  // this scan has had its whole output chain reported already.
  mutable std::vector<uint32_t> reported_;
  mutable uint32_t scan_ = 0;
};

}  // namespace vigil
