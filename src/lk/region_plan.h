// Which server URL each join and recovery attempt uses. A server of the hosted LiveKit service
// (a host ending in .livekit.cloud or .livekit.run) lists regional servers at
// https://<host>/settings/regions; for any other server the given URL is the only one.
//
//  - The first join tries the given URL, then the regions in the order the server listed them.
//  - A resume stays on the URL the session is on.
//  - The full rejoins of a recovery episode try the URL the session was on, then the other regions,
//    then the given URL, and start that round again when it is used up.
//  - A 401 or 403 (from the regions endpoint or from the validation request of a refused
//    handshake) is final: no other URL is tried from then on. Network errors, time-outs, other
//    statuses and any other failure of an attempt move on.
//  - The list is kept for the answer's Cache-Control max-age (kDefaultMaxAge without one); a stale
//    list is used while a fresh one cannot be had.
//
// Pure: no I/O, the caller's clock. The session fetches the list when needsFetch() says so and
// hands the answer to fetched(). Threads: the session's event loop only.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/error.h"

namespace lk {

inline constexpr std::chrono::seconds kRegionsDefaultMaxAge{5};
inline constexpr std::chrono::seconds kRegionsFetchTimeout{2};
inline constexpr size_t kRegionsBodyLimit = 64 * 1024;

struct RegionInfo {
  std::string name;  // "eu-central", for logs
  std::string url;   // the region's server URL, as listed
};

// The regions endpoint's answer (any HTTP status).
struct RegionsAnswer {
  int status = 0;
  std::string body;
  std::string cacheControl;  // the header's value, "" when absent
};

// True for a URL whose host belongs to the hosted service.
bool isHostedService(std::string_view url);

// "https://<host[:port]>/settings/regions" for a hosted-service URL, "" for any other.
std::string regionsUrl(std::string_view url);

// The endpoint's JSON: {"regions":[{"region":"…","url":"…","distance":…}]}. distance may be a
// number or a string (and is not used: the list's order is the server's preference). Entries without
// a url are skipped. Fails on anything that is not such an object.
util::Result<std::vector<RegionInfo>> parseRegions(std::string_view body);

// The max-age of a Cache-Control value ("public, max-age=30"), nullopt when there is none.
std::optional<std::chrono::seconds> parseMaxAge(std::string_view cacheControl);

class RegionPlan {
 public:
  // A new session: the given URL is where the first join starts.
  void start(std::string givenUrl);
  bool hosted() const { return mHosted; }

  // --- The list ---
  // A fetch is due: hosted, none on its way, not refused, and no list or a stale one.
  bool needsFetch(util::TimePoint now) const;
  void fetchStarted() { mFetching = true; }
  bool fetching() const { return mFetching; }
  // The fetch's outcome: the answer, or the HTTP client's error. Returns what to log about it.
  std::string fetched(const util::Result<RegionsAnswer>& answer, util::TimePoint now);
  const std::vector<RegionInfo>& regions() const { return mRegions; }

  // A 401 or 403: no other URL is tried from now on.
  void refuse() { mRefused = true; }
  bool refused() const { return mRefused; }

  // --- The URLs ---
  struct Pick {
    enum class Kind { Url, WaitForList, None } kind = Kind::None;
    std::string url;
    std::string region;  // the region's name, "" for the given URL
  };
  // The first join's first attempt: the given URL.
  std::string firstJoinUrl();
  // After a failed first-join attempt: the next region not tried yet; WaitForList while the first
  // list is still on its way; None when there is nothing left (or failover is refused).
  Pick nextJoinUrl();
  // A resume: the URL the session is on.
  const std::string& currentUrl() const { return mCurrent; }
  // A recovery episode begins: its full rejoins start a new round.
  void beginEpisode();
  // A full rejoin of the running episode.
  Pick nextRejoinUrl();
  // The attempt on url succeeded: the session is on it now.
  void settled(const std::string& url);

  // The region's name for a URL, "" when it is not one of the list.
  std::string regionOf(const std::string& url) const;

 private:
  std::vector<std::string> rejoinOrder() const;

  std::string mGiven;
  std::string mCurrent;
  bool mHosted = false;
  bool mRefused = false;

  std::vector<RegionInfo> mRegions;
  bool mHaveList = false;
  util::TimePoint mFetchedAt{};
  std::chrono::seconds mMaxAge{kRegionsDefaultMaxAge};
  bool mFetching = false;

  std::set<std::string> mTried;  // this sequence's URLs (the first join, or the episode's round)
  std::string mLastTried;
};

}  // namespace lk
