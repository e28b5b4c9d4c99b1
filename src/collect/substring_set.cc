/*
 * Finds which of many needles occur in a text in one pass over its bytes, as an Aho-Corasick
 * automaton. The constructor grows a trie, flattens its edges into arrays and then links each node
 * to its longest proper suffix in the trie. Step follows those links; AnyIn stops at the first
 * hit, while FindIn collects needle indexes through Report.
 */
#include "collect/substring_set.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace vigil {

SubstringSet::SubstringSet(const std::vector<std::string_view>& needles) : needle_count_(needles.size()) {
  // The trie, with edges in per-node lists while it grows.
  std::vector<std::vector<std::pair<uint8_t, int32_t>>> kids(1);
  first_needle_.assign(1, kNone);
  next_needle_.assign(needles.size(), kNone);
  for (size_t i = 0; i < needles.size(); ++i) {
    int32_t node = 0;
    for (char ch : needles[i]) {
      const uint8_t b = static_cast<uint8_t>(ch);
      auto& edges = kids[node];
      auto it = std::find_if(edges.begin(), edges.end(), [b](const auto& e) { return e.first == b; });
      if (it != edges.end()) {
        node = it->second;
        continue;
      }
      const int32_t next = static_cast<int32_t>(kids.size());
      edges.emplace_back(b, next);  // `edges` is not used after kids grows
      kids.emplace_back();
      first_needle_.push_back(kNone);
      node = next;
    }
    // Equal needles end at the same node and are chained, latest first: for "a", "b", "a" the node
    // holds 2 and next_needle_[2] is 0.
    next_needle_[i] = first_needle_[node];
    first_needle_[node] = static_cast<int32_t>(i);
  }

  const size_t n = kids.size();
  // Node v's edges occupy edge_begin_[v] up to edge_begin_[v + 1]. They are sorted by byte because
  // Child searches them by bisection.
  edge_begin_.assign(n + 1, 0);
  for (size_t v = 0; v < n; ++v) {
    std::sort(kids[v].begin(), kids[v].end());
    edge_begin_[v + 1] = edge_begin_[v] + static_cast<uint32_t>(kids[v].size());
  }
  edge_bytes_.reserve(edge_begin_[n]);
  edge_targets_.reserve(edge_begin_[n]);
  for (const auto& edges : kids) {
    for (const auto& [b, t] : edges) {
      edge_bytes_.push_back(b);
      edge_targets_.push_back(t);
    }
  }
  std::fill(std::begin(root_next_), std::end(root_next_), 0);
  for (const auto& [b, t] : kids[0]) root_next_[b] = t;

  // Failure and output links, breadth first: a node's links depend on shallower nodes.
  fail_.assign(n, 0);
  output_link_.assign(n, kNone);
  std::deque<int32_t> queue;
  for (const auto& [b, t] : kids[0]) {
    queue.push_back(t);
    output_link_[t] = first_needle_[0] != kNone ? 0 : kNone;  // an empty needle ends at the root
  }
  while (!queue.empty()) {
    const int32_t u = queue.front();
    queue.pop_front();
    for (const auto& [b, v] : kids[u]) {
      queue.push_back(v);
      // With "he" and "she", the node for "she" fails to the one for "he", whose needle becomes
      // its output link, so reading "she" finds both. If f ends no needle, f's own link is taken
      // over, which skips nodes with nothing to report.
      const int32_t f = Step(fail_[u], b);
      fail_[v] = f;
      output_link_[v] = first_needle_[f] != kNone ? f : output_link_[f];
    }
  }
  reported_.assign(n, 0);
}

int32_t SubstringSet::Child(int32_t node, uint8_t byte) const {
  // The root has a full 256-entry table; 0 there means no edge, as no edge leads back to the root.
  if (node == 0) return root_next_[byte] != 0 ? root_next_[byte] : kNone;
  const auto b = edge_bytes_.begin() + edge_begin_[node];
  const auto e = edge_bytes_.begin() + edge_begin_[node + 1];
  const auto it = std::lower_bound(b, e, byte);
  if (it == e || *it != byte) return kNone;
  return edge_targets_[static_cast<size_t>(it - edge_bytes_.begin())];
}

// Ends because each failure link leads to a shallower node; a byte that even the root has no edge
// for leaves the scan at the root.
int32_t SubstringSet::Step(int32_t node, uint8_t byte) const {
  while (true) {
    const int32_t next = Child(node, byte);
    if (next != kNone) return next;
    if (node == 0) return 0;
    node = fail_[node];
  }
}

bool SubstringSet::AnyIn(std::string_view text) const {
  if (needle_count_ == 0) return false;
  if (first_needle_[0] != kNone) return true;  // an empty needle
  int32_t node = 0;
  for (char ch : text) {
    node = Step(node, static_cast<uint8_t>(ch));
    if (first_needle_[node] != kNone || output_link_[node] != kNone) return true;
  }
  return false;
}

// A node that ends no needle itself hands over to its output link, which may be kNone.
void SubstringSet::Report(int32_t node, std::vector<uint32_t>& found) const {
  if (first_needle_[node] == kNone) node = output_link_[node];
  // Stops at a node reported earlier in this scan: its chain was reported with it.
  for (; node != kNone && reported_[node] != scan_; node = output_link_[node]) {
    reported_[node] = scan_;
    for (int32_t i = first_needle_[node]; i != kNone; i = next_needle_[i]) found.push_back(static_cast<uint32_t>(i));
  }
}

void SubstringSet::FindIn(std::string_view text, std::vector<uint32_t>& found) const {
  if (needle_count_ == 0) return;
  // A new scan number makes all old marks stale without clearing them. The marks belong to the
  // set, not to the call, so FindIn calls on one set must not overlap; AnyIn uses no marks.
  if (++scan_ == 0) {  // wrapped: forget every old mark
    std::fill(reported_.begin(), reported_.end(), 0);
    scan_ = 1;
  }
  Report(0, found);  // empty needles
  int32_t node = 0;
  for (char ch : text) {
    node = Step(node, static_cast<uint8_t>(ch));
    // Each needle is added at most once per scan, in the order matches end rather than by index,
    // and found is appended to, not cleared.
    if (node != 0) Report(node, found);
  }
}

}  // namespace vigil
