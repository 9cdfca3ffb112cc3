/*
 * Picks the server URL for each connection attempt and keeps what the hosted service tells about
 * its regions. After start(), the first join takes firstJoinUrl() and moves on with nextJoinUrl();
 * a recovery goes through beginEpisode() and takes one nextRejoinUrl() per full rejoin. Both paths
 * share the set of URLs already tried, which every new round empties. The results of lookups,
 * validations and server leaves change which URLs are on offer, and a refusal ends the search for
 * other servers.
 */
#include "lk/region_plan.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "net/server_url.h"
#include "util/text.h"

namespace lk {
namespace {

constexpr std::string_view kHostedSuffixes[] = {".livekit.cloud", ".livekit.run"};

// Strictly longer, so a host that is nothing but the suffix does not match.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool isHostedService(std::string_view url) {
  auto server = net::parseServerUrl(url);
  if (!server) return false;
  return std::any_of(std::begin(kHostedSuffixes), std::end(kHostedSuffixes),
                     [&](std::string_view suffix) { return endsWith(server->host, suffix); });
}

// Empty for a server that is not hosted. The second parse needs no check, since isHostedService()
// has just parsed the same text successfully.
std::string regionsUrl(std::string_view url) {
  if (!isHostedService(url)) return {};
  auto server = net::parseServerUrl(url);
  return "https://" + server->authority() + "/settings/regions";
}

// Keeps the order of the answer. An entry without a usable url is skipped, while a wrongly typed
// entry or distance fails the whole list; the distance itself is not kept.
util::Result<std::vector<RegionInfo>> parseRegions(std::string_view body) {
  const nlohmann::json json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) return util::fail("regions: not a JSON object");
  std::vector<RegionInfo> regions;
  const auto list = json.find("regions");
  if (list == json.end() || list->is_null()) return regions;  // an empty list is left out of the JSON
  if (!list->is_array()) return util::fail("regions: \"regions\" is not a list");
  for (const nlohmann::json& entry : *list) {
    if (!entry.is_object()) return util::fail("regions: an entry is not an object");
    const auto url = entry.find("url");
    if (url == entry.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) continue;
    const auto distance = entry.find("distance");
    if (distance != entry.end() && !distance->is_number() && !distance->is_string() && !distance->is_null()) {
      return util::fail("regions: a distance is neither a number nor a string");
    }
    RegionInfo region;
    region.url = url->get<std::string>();
    if (const auto name = entry.find("region"); name != entry.end() && name->is_string()) {
      region.name = name->get<std::string>();
    }
    regions.push_back(std::move(region));
  }
  return regions;
}

// The first max-age directive decides, even when its value is malformed: 'no-cache, max-age="60"'
// gives 60 s, and 'max-age=x, max-age=60' gives nothing.
std::optional<std::chrono::seconds> parseMaxAge(std::string_view cacheControl) {
  while (!cacheControl.empty()) {
    const size_t comma = cacheControl.find(',');
    const std::string_view directive = trim(cacheControl.substr(0, comma));
    cacheControl = comma == std::string_view::npos ? std::string_view{} : cacheControl.substr(comma + 1);
    const size_t equals = directive.find('=');
    if (equals == std::string_view::npos || !util::equalsIgnoreCase(trim(directive.substr(0, equals)), "max-age")) {
      continue;
    }
    std::string_view value = trim(directive.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Nine digits at most, so the sum below stays within a 32-bit long.
    if (value.empty() || value.size() > 9) return std::nullopt;
    long seconds = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      seconds = seconds * 10 + (c - '0');
    }
    return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

void RegionPlan::start(std::string givenUrl) {
  *this = RegionPlan{};
  mHosted = isHostedService(givenUrl);
  mGiven = std::move(givenUrl);
  mCurrent = mGiven;
}

bool RegionPlan::needsFetch(util::TimePoint now) const {
  if (!mHosted || mFetching || mRefused) return false;
  // A failed lookup leaves mFetchedAt alone, so an expired list counts as due again at once.
  return !mHaveList || now - mFetchedAt >= mMaxAge;
}

std::string RegionPlan::fetched(const util::Result<RegionsAnswer>& answer, util::TimePoint now) {
  // Cleared before any return: while it is set, needsFetch() asks for nothing and joinFailover()
  // may keep a join waiting.
  mFetching = false;
  const std::string stale = mHaveList ? "; the earlier list stays in use" : "";
  if (!answer) return "regions lookup failed: " + answer.error().message() + stale;
  if (answer->status == 401) {
    mRefused = true;
    return "regions lookup refused with status 401; no other server is tried";
  }
  if (answer->status != 200) return "regions lookup failed with status " + std::to_string(answer->status) + stale;
  auto regions = parseRegions(answer->body);
  if (!regions) return regions.error().message() + stale;
  mRegions = std::move(regions.value());
  mHaveList = true;
  mFetchedAt = now;
  mMaxAge = parseMaxAge(answer->cacheControl).value_or(kRegionsDefaultMaxAge);
  return "regions: " + std::to_string(mRegions.size()) + " listed, kept for " + std::to_string(mMaxAge.count()) + " s";
}

// Remembers the first 403 error across the regions of a join, for joinError(). If the given server
// answers 403 and the next region does too, the join reports the first error; if that region fails
// in another way, it reports the region's own.
void RegionPlan::validated(int status, const util::Error& error) {
  mLastForbidden = status == 403 && error;
  if (mLastForbidden && !mFirstForbidden) mFirstForbidden = error;
  if (status == 401 || status == 404) mRefused = true;
}

util::Error RegionPlan::joinError(util::Error error) const {
  return mLastForbidden && mFirstForbidden ? mFirstForbidden : error;
}

std::vector<std::string> RegionPlan::leaveNamed(const std::vector<RegionInfo>& regions) {
  std::vector<std::string> log;
  if (!mHosted || regions.empty()) return log;
  std::vector<RegionInfo> usable;
  std::string names;
  for (const RegionInfo& region : regions) {
    if (auto server = net::parseServerUrl(region.url); !server) {
      log.push_back("leave: region '" + region.name + "' dropped: " + server.error().message());
      continue;
    }
    names += (names.empty() ? "" : ", ") + (region.name.empty() ? region.url : region.name);
    usable.push_back(region);
  }
  // With no usable region the earlier leave list and the tried set stay as they were.
  if (usable.empty()) return log;
  mLeaveRegions = std::move(usable);
  mTried.clear();  // a new round, led by these
  log.push_back("leave names regions " + names + "; full rejoins try them first");
  return log;
}

std::string RegionPlan::firstJoinUrl() {
  // Counts as tried, so a listed region with exactly the same URL is not picked again.
  mTried = {mGiven};
  mLastTried = mGiven;
  mLastForbidden = false;
  mFirstForbidden = {};
  return mGiven;
}

RegionPlan::Pick::Kind RegionPlan::joinFailover() const {
  if (!mHosted || mRefused) return Pick::Kind::None;
  for (const RegionInfo& region : mRegions) {
    if (mTried.count(region.url) == 0) return Pick::Kind::Url;
  }
  // Only a first list is worth waiting for; while an expired one is being renewed, a join that has
  // tried all its regions gets None.
  if (!mHaveList && mFetching) return Pick::Kind::WaitForList;
  return Pick::Kind::None;
}

RegionPlan::Pick RegionPlan::nextJoinUrl() {
  const Pick::Kind kind = joinFailover();
  if (kind != Pick::Kind::Url) return {kind, {}, {}};
  for (const RegionInfo& region : mRegions) {
    if (mTried.count(region.url) != 0) continue;
    mTried.insert(region.url);
    mLastTried = region.url;
    mLastForbidden = false;
    return {Pick::Kind::Url, region.url, region.name};
  }
  return {};
}

void RegionPlan::beginEpisode() {
  mTried.clear();
  // Once refused, nextRejoinUrl() repeats this URL, so the episode stays on the server it was
  // connected to.
  mLastTried = mCurrent;
}

// A URL keeps its first place only: leave regions [B], current A, list [A, B, C] and given G yield
// B, A, C, G.
std::vector<std::string> RegionPlan::rejoinOrder() const {
  std::vector<std::string> order;
  auto add = [&order](const std::string& url) {
    if (std::find(order.begin(), order.end(), url) == order.end()) order.push_back(url);
  };
  for (const RegionInfo& region : mLeaveRegions) add(region.url);
  add(mCurrent);
  for (const RegionInfo& region : mRegions) add(region.url);
  add(mGiven);
  return order;
}

RegionPlan::Pick RegionPlan::nextRejoinUrl() {
  if (!mHosted) return {Pick::Kind::Url, mGiven, {}};
  if (mRefused) {
    const std::string& url = mLastTried.empty() ? mCurrent : mLastTried;
    return {Pick::Kind::Url, url, regionOf(url)};
  }
  // Built anew for each pick, so a list that arrives during the episode is used at once, while
  // URLs already tried stay skipped.
  const std::vector<std::string> order = rejoinOrder();
  auto next = std::find_if(order.begin(), order.end(),
                           [this](const std::string& url) { return mTried.count(url) == 0; });
  // The order always holds at least the current URL, so begin() is valid here. In the example of
  // rejoinOrder(), the fifth pick is B again.
  if (next == order.end()) {
    mTried.clear();  // a new round
    next = order.begin();
  }
  mTried.insert(*next);
  mLastTried = *next;
  mLastForbidden = false;
  return {Pick::Kind::Url, *next, regionOf(*next)};
}

void RegionPlan::settled(const std::string& url) {
  mCurrent = url;
  mTried.clear();
  mLastTried = url;
  mLastForbidden = false;
  mFirstForbidden = {};
  // The regions a leave named serve only until a connection settles; the fetched list and a
  // refusal remain.
  mLeaveRegions.clear();
}

std::string RegionPlan::regionOf(const std::string& url) const {
  for (const auto* list : {&mLeaveRegions, &mRegions}) {
    for (const RegionInfo& region : *list) {
      if (region.url == url) return region.name;
    }
  }
  return {};
}

}  // namespace lk
