/*
 * Delivers a batch by recursive halving: a refusal for size cuts it in two, and a branch ends at
 * an accepted batch, a different error or a single sample.
 */
#include "plugin/plugin_transport.h"

#include <vector>

#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

absl::Status SendSplittingTooLarge(Batch& batch, const std::function<absl::Status(Batch&)>& send) {
  absl::Status st = send(batch);
  // Other errors go back unsplit, since smaller batches would not cure them.
  if (st.code() != absl::StatusCode::kResourceExhausted || batch.metricvalues_size() == 0) return st;
  const int n = batch.metricvalues_size();
  if (n == 1) {
    ERRORF("[plugins][send] a sample of metric %s is larger than the transfer server takes, dropped",
           LoggedBody(batch.metricvalues(0).metric()));
    return st;
  }
  WARNF("[plugins][send] the transfer server refused a batch of %d samples as too large, sending it in two halves", n);
  Batch second;
  // The second half moves over; the first stays in `batch`.
  std::vector<MetricValue*> moved(static_cast<size_t>(n - n / 2));
  // With n = 5, samples 2 to 4 move and 0 and 1 stay. Ownership passes from `batch` through
  // `moved` to `second`.
  batch.mutable_metricvalues()->ExtractSubrange(n / 2, n - n / 2, moved.data());
  for (MetricValue* m : moved) second.mutable_metricvalues()->AddAllocated(m);
  absl::Status first_st = SendSplittingTooLarge(batch, send);
  absl::Status second_st = SendSplittingTooLarge(second, send);
  return first_st.ok() ? second_st : first_st;
}

}  // namespace vigil
