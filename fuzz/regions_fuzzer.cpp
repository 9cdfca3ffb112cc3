// The hosted service's regions endpoint: the answer's body and its Cache-Control value, as the
// region choice reads them. Any bytes must give a list or an error, and the plan built from a list
// must only ever hand out the given URL or a listed one, also once a leave has named some of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "lk/region_plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the Cache-Control value, the rest the body.
  const size_t newline = input.find('\n');
  const std::string_view cacheControl = input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);
  (void)lk::parseMaxAge(cacheControl);
  auto regions = lk::parseRegions(body);
  if (!regions) return 0;

  const std::string given = "wss://station.livekit.cloud";
  lk::RegionPlan plan;
  plan.start(given);
  plan.firstJoinUrl();
  plan.fetchStarted();
  plan.fetched(lk::RegionsAnswer{200, std::string(body), std::string(cacheControl)}, {});
  auto known = [&](const std::string& url) {
    if (url == given) return true;
    for (const lk::RegionInfo& region : plan.regions())
      if (region.url == url) return true;
    return false;
  };
  for (auto pick = plan.nextJoinUrl(); pick.kind == lk::RegionPlan::Pick::Kind::Url; pick = plan.nextJoinUrl()) {
    FUZZ_CHECK(known(pick.url));
  }
  plan.beginEpisode();
  for (int attempt = 0; attempt < 10; ++attempt) FUZZ_CHECK(known(plan.nextRejoinUrl().url));
  // The same entries named by a server's leave, in reverse: still only those URLs or the given one.
  plan.leaveNamed(std::vector<lk::RegionInfo>(plan.regions().rbegin(), plan.regions().rend()));
  for (int attempt = 0; attempt < 10; ++attempt) FUZZ_CHECK(known(plan.nextRejoinUrl().url));
  return 0;
}
