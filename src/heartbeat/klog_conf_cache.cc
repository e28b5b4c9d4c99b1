/*
 * Turns a rules answer into a compiled KlogRuleList and swaps it into the cache; a reader that
 * loaded the previous list keeps it alive through its shared_ptr.
 */
#include "heartbeat/klog_conf_cache.h"

#include "log/log_text.h"
#include "log/logger.h"

namespace vigil {

int UpdateKlogConfCache(KlogConfCache& cache, const vigil3::KernelLogConfResponse& response) {
  if (response.klogconfs_size() == 0) {
    ERRORF("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: %s",
           LoggedBody(response.sessionid()));
    return 0;
  }
  std::vector<KlogConf> items;
  items.reserve(response.klogconfs_size());
  for (const auto& c : response.klogconfs()) items.push_back({c.id(), c.name(), c.content(), c.shortname()});
  auto list = std::make_shared<const KlogRuleList>(std::move(items), cache.budget());
  // Taken before the move below empties `list`; rules whose pattern did not compile are counted
  // too.
  const int n = static_cast<int>(list->items().size());
  cache.Publish(std::move(list));
  return n;
}

}  // namespace vigil
