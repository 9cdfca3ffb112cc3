// Which server URL each join and recovery attempt uses. A server of the hosted LiveKit service
// (a host ending in .livekit.cloud or .livekit.run) lists regional servers at
// https://<host>/settings/regions; for any other server the given URL is the only one.
//
//  - The first join tries the given URL, then the regions in the order the server listed them.
//  - A resume stays on the URL the session is on.
//  - The full rejoins of a recovery episode try the URL the session was on, then the other regions,
//    then the given URL, and start that round again when it is used up. Regions a server's leave
//    (RESUME or RECONNECT) named come first, in its order, until an attempt succeeds.
//  - What the validation request of a refused handshake answered decides, by its status alone
//    (the servers' texts change between releases):
//      401  the token is refused, and every region would refuse it too: final, no other URL is
//           tried from then on;
//      404  the room does not exist (the only 404 /rtc/validate gives): final as well;
//      403  a project pinned to some regions refuses the others: the next region;
//    and network errors, time-outs, other statuses and any other failure of an attempt move on.
//    When a first join has no URL left and its last attempt was refused with 403, it fails with
//    the first 403's error, not the last one's.
//  - The regions endpoint's own 401 is final in the same way; any other failure of the lookup
//    (403 included) leaves the list as it was and may be tried again.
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

#include "lk/signal_messages.h"
#include "util/clock.h"
#include "util/error.h"

namespace lk {

inline constexpr std::chrono::seconds kRegionsDefaultMaxAge{5};
inline constexpr std::chrono::seconds kRegionsFetchTimeout{2};
inline constexpr size_t kRegionsBodyLimit = 64 * 1024;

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
  // The fetch's outcome: the answer, or the HTTP client's error. Returns what to log about it.
  std::string fetched(const util::Result<RegionsAnswer>& answer, util::TimePoint now);
  const std::vector<RegionInfo>& regions() const { return mRegions; }

  // --- What a failed attempt says ---
  // The attempt's signalling connection is done: status is what the validation request of a refused
  // handshake answered (0 when there was none), error the attempt's error (none on success).
  void validated(int status, const util::Error& error);
  // A 401 or 404 was seen: no other URL is tried from now on.
  bool refused() const { return mRefused; }
  // The error a first join that has no URL left fails with, error being its last attempt's.
  util::Error joinError(util::Error error) const;

  // --- A server's leave ---
  // The regions a leave with RESUME or RECONNECT names: the full rejoins from now on try them
  // first, in this order (a new round starts with them), until an attempt succeeds. Only on the
  // hosted service, and only entries whose URL is a server URL; an empty list changes nothing.
  // Returns what to log about it.
  std::vector<std::string> leaveNamed(const std::vector<RegionInfo>& regions);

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
  // What nextJoinUrl would answer now (its kind), without taking the region.
  Pick::Kind joinFailover() const;
  // A resume: the URL the session is on.
  const std::string& currentUrl() const { return mCurrent; }
  // A recovery episode begins: its full rejoins start a new round.
  void beginEpisode();
  // A full rejoin of the running episode.
  Pick nextRejoinUrl();
  // The attempt on url succeeded: the session is on it now.
  void settled(const std::string& url);

  // The region's name for a URL, "" when it is neither one of the list nor one a leave named.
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

  std::vector<RegionInfo> mLeaveRegions;  // named by the last leave, tried first by the rejoins

  std::set<std::string> mTried;  // this sequence's URLs (the first join, or the episode's round)
  std::string mLastTried;
  bool mLastForbidden = false;  // the attempt on mLastTried was refused with 403
  util::Error mFirstForbidden;  // the first join's first 403
};

}  // namespace lk
