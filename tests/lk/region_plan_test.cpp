// Which URL each attempt uses on the hosted service: the host rule, the endpoint's JSON and its
// Cache-Control, and stories of joins, resumes and rejoins told as the URLs they try.
#include "lk/region_plan.h"

#include <gtest/gtest.h>

#include <map>

namespace lk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// --- Hosts ---------------------------------------------------------------------------------------

struct HostCase {
  const char* url;
  const char* regions;  // "" when not the hosted service
};

TEST(RegionsUrl, OnlyForTheHostedServicesHosts) {
  const HostCase cases[] = {
      {"wss://station.livekit.cloud", "https://station.livekit.cloud/settings/regions"},
      {"ws://station.livekit.cloud", "https://station.livekit.cloud/settings/regions"},
      {"https://station.livekit.run/some/prefix", "https://station.livekit.run/settings/regions"},
      {"wss://Station.LiveKit.Cloud", "https://station.livekit.cloud/settings/regions"},
      {"wss://station.livekit.cloud:8443", "https://station.livekit.cloud:8443/settings/regions"},
      {"wss://livekit.cloud", ""},                    // the bare domain is no project
      {"wss://station.livekit.cloud.example.com", ""},
      {"wss://stationlivekit.cloud", ""},
      {"ws://localhost:7880", ""},
      {"wss://127.0.0.1", ""},
      {"ftp://station.livekit.cloud", ""},          // not a server URL at all
      {"", ""},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(regionsUrl(c.url), c.regions) << c.url;
    EXPECT_EQ(isHostedService(c.url), std::string(c.regions) != "") << c.url;
  }
}

// --- The endpoint's answer -----------------------------------------------------------------------

struct JsonCase {
  const char* name;
  const char* body;
  std::string parsed;  // "name=url,name=url" or "error"
};

std::string describe(const util::Result<std::vector<RegionInfo>>& result) {
  if (!result) return "error";
  std::string text;
  for (const RegionInfo& region : result.value()) {
    if (!text.empty()) text += ",";
    text += region.name + "=" + region.url;
  }
  return text;
}

TEST(ParseRegions, ReadsTheListInTheServersOrder) {
  const JsonCase cases[] = {
      {"DistanceAsString", R"({"regions":[{"region":"eu","url":"wss://eu.x","distance":"120"},{"region":"us","url":"wss://us.x","distance":"9000"}]})",
       "eu=wss://eu.x,us=wss://us.x"},
      {"DistanceAsNumberOrderKept", R"({"regions":[{"region":"far","url":"wss://far.x","distance":9000},{"region":"near","url":"wss://near.x","distance":1}]})",
       "far=wss://far.x,near=wss://near.x"},
      {"DistanceLeftOut", R"({"regions":[{"region":"eu","url":"https://eu.x"}]})", "eu=https://eu.x"},
      {"UnknownFieldsIgnored", R"({"regions":[{"region":"eu","url":"wss://eu.x","weight":3}],"extra":true})", "eu=wss://eu.x"},
      {"EntryWithoutUrlSkipped", R"({"regions":[{"region":"a"},{"region":"b","url":""},{"region":"c","url":"wss://c.x"}]})",
       "c=wss://c.x"},
      {"EmptyObjectIsAnEmptyList", "{}", ""},
      {"NullList", R"({"regions":null})", ""},
      {"NotJson", "<html>502 Bad Gateway</html>", "error"},
      {"Truncated", R"({"regions":[{"region":"eu","url":"wss://eu)", "error"},
      {"ListNotAnArray", R"({"regions":{"region":"eu"}})", "error"},
      {"TopLevelArray", R"([{"region":"eu","url":"wss://eu.x"}])", "error"},
      {"EntryNotAnObject", R"({"regions":["wss://eu.x"]})", "error"},
      {"UrlNotAStringSkipped", R"({"regions":[{"region":"eu","url":7},{"region":"us","url":"wss://us.x"}]})", "us=wss://us.x"},
      {"DistanceAnObject", R"({"regions":[{"region":"eu","url":"wss://eu.x","distance":{"km":1}}]})", "error"},
      {"Empty", "", "error"},
  };
  for (const JsonCase& c : cases) EXPECT_EQ(describe(parseRegions(c.body)), c.parsed) << c.name;
}

TEST(ParseMaxAge, FindsTheDirective) {
  const std::pair<const char*, std::optional<seconds>> cases[] = {
      {"max-age=30", seconds(30)},
      {"public, max-age=10", seconds(10)},
      {"no-cache,MAX-AGE = 7 ,private", seconds(7)},
      {"max-age=\"12\"", seconds(12)},
      {"max-age=0", seconds(0)},
      {"s-maxage=5", std::nullopt},
      {"max-age=abc", std::nullopt},
      {"max-age=", std::nullopt},
      {"max-age=-1", std::nullopt},
      {"max-age=99999999999", std::nullopt},
      {"no-cache", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parseMaxAge(value), expected) << value;
}

// --- Stories -------------------------------------------------------------------------------------

const char* const kGiven = "wss://station.livekit.cloud";
const char* const kTwoRegions =
    R"({"regions":[{"region":"a","url":"wss://a.x","distance":"1"},{"region":"b","url":"wss://b.x","distance":"2"}]})";

// Tells what the plan does as short words: "given", "a", "b" for URLs, "wait", "none", "fetch".
struct Story {
  RegionPlan plan;
  util::TimePoint now{};
  std::vector<std::string> told;

  explicit Story(const std::string& url = kGiven) {
    plan.start(url);
    told.push_back(plan.firstJoinUrl() == url ? "given" : "?");
  }

  std::string name(const std::string& url) const {
    if (url == kGiven || url == "ws://localhost:7880") return "given";
    const std::string region = plan.regionOf(url);
    return region.empty() ? url : region;
  }
  void tell(const RegionPlan::Pick& pick) {
    switch (pick.kind) {
      case RegionPlan::Pick::Kind::Url: told.push_back(name(pick.url)); return;
      case RegionPlan::Pick::Kind::WaitForList: told.push_back("wait"); return;
      case RegionPlan::Pick::Kind::None: told.push_back("none"); return;
    }
  }
  void join() { tell(plan.nextJoinUrl()); }
  void rejoin() { tell(plan.nextRejoinUrl()); }
  void resume() { told.push_back(name(plan.currentUrl())); }
  // Starts a fetch when one is due, as the session does, and says so.
  bool fetch() {
    if (!plan.needsFetch(now)) return false;
    plan.fetchStarted();
    told.push_back("fetch");
    return true;
  }
  void answer(int status, const std::string& body = kTwoRegions, const std::string& cacheControl = "") {
    plan.fetched(RegionsAnswer{status, body, cacheControl}, now);
  }
  void noAnswer() { plan.fetched(util::fail("Get \"https://station.livekit.cloud/settings/regions\": context deadline exceeded"), now); }
  void listed(const std::string& cacheControl = "") {
    fetch();
    answer(200, kTwoRegions, cacheControl);
  }
  void settleOn(const char* url) { plan.settled(url); }
  void after(milliseconds time) { now += time; }
};

struct StoryRow {
  const char* name;
  std::function<void(Story&)> story;
  std::vector<std::string> told;
  std::string url = kGiven;
};

void PrintTo(const StoryRow& row, std::ostream* out) { *out << row.name; }

class RegionStory : public testing::TestWithParam<StoryRow> {};

TEST_P(RegionStory, TriesTheUrlsInTurn) {
  const StoryRow& row = GetParam();
  Story story(row.url);
  row.story(story);
  EXPECT_EQ(story.told, row.told);
}

const StoryRow kStories[] = {
    // The first join.
    {"JoinMovesOnToTheRegionsInTheServersOrder",
     [](Story& s) {
       s.listed();
       s.join();
       s.join();
       s.join();
     },
     {"given", "fetch", "a", "b", "none"}},
    {"JoinWaitsForTheListOnItsWay",
     [](Story& s) {
       s.fetch();
       s.join();
       s.answer(200);
       s.join();
     },
     {"given", "fetch", "wait", "a"}},
    {"JoinSkipsARegionListingTheGivenUrl",
     [](Story& s) {
       s.fetch();
       s.answer(200, std::string(R"({"regions":[{"region":"home","url":")") + kGiven + R"("},{"region":"b","url":"wss://b.x"}]})");
       s.join();
       s.join();
     },
     {"given", "fetch", "b", "none"}},
    {"JoinAfterA500StaysWithTheGivenUrl",
     [](Story& s) {
       s.fetch();
       s.answer(500, "internal error");
       s.join();
     },
     {"given", "fetch", "none"}},
    {"JoinAfterAFetchTimeOutStaysWithTheGivenUrl",
     [](Story& s) {
       s.fetch();
       s.noAnswer();
       s.join();
     },
     {"given", "fetch", "none"}},
    {"JoinAfterGarbageStaysWithTheGivenUrl",
     [](Story& s) {
       s.fetch();
       s.answer(200, "<html>");
       s.join();
     },
     {"given", "fetch", "none"}},
    {"RegionsRefused401IsFinal",
     [](Story& s) {
       s.fetch();
       s.answer(401, "invalid token");
       s.join();
       s.after(milliseconds(60000));
       s.fetch();  // never asked again
     },
     {"given", "fetch", "none"}},
    {"RegionsRefused403IsFinal",
     [](Story& s) {
       s.fetch();
       s.answer(403, "");
       s.join();
     },
     {"given", "fetch", "none"}},
    {"ValidationRefusalIsFinalEvenWithAList",
     [](Story& s) {
       s.listed();
       s.plan.refuse();
       s.join();
     },
     {"given", "fetch", "none"}},
    {"SelfHostedNeverFetchesAndOnlyTriesTheGivenUrl",
     [](Story& s) {
       s.fetch();
       s.join();
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
     },
     {"given", "none", "given", "given"},
     "ws://localhost:7880"},
    // Recovery.
    {"ResumeStaysOnTheRegionItIsOn",
     [](Story& s) {
       s.listed();
       s.join();
       s.join();
       s.settleOn("wss://b.x");
       s.plan.beginEpisode();
       s.resume();
     },
     {"given", "fetch", "a", "b", "b"}},
    {"RejoinsTryTheRegionItWasOnThenTheOthersThenTheGivenUrl",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://b.x");
       s.plan.beginEpisode();
       for (int i = 0; i < 5; ++i) s.rejoin();
     },
     {"given", "fetch", "b", "a", "given", "b", "a"}},
    {"RejoinsAfterJoiningThroughTheGivenUrl",
     [](Story& s) {
       s.listed();
       s.settleOn(kGiven);
       s.plan.beginEpisode();
       for (int i = 0; i < 4; ++i) s.rejoin();
     },
     {"given", "fetch", "given", "a", "b", "given"}},
    {"ANewEpisodeStartsFromTheRegionItIsOnNow",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
       s.settleOn("wss://b.x");
       s.plan.beginEpisode();
       s.rejoin();
     },
     {"given", "fetch", "a", "b", "b"}},
    {"ValidationRefusalDuringRejoinsStaysOnTheRefusingUrl",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
       s.plan.refuse();
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "a", "b", "b", "b"}},
    {"AListArrivingMidEpisodeIsUsed",
     [](Story& s) {
       s.fetch();
       s.settleOn(kGiven);
       s.plan.beginEpisode();
       s.rejoin();
       s.answer(200);
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "given", "a", "b"}},
    // The cache.
    {"FreshForItsMaxAge",
     [](Story& s) {
       s.listed("public, max-age=30");
       s.after(milliseconds(29999));
       s.fetch();
       s.after(milliseconds(1));
       s.fetch();
     },
     {"given", "fetch", "fetch"}},
    {"FreshForFiveSecondsWithoutMaxAge",
     [](Story& s) {
       s.listed();
       s.after(milliseconds(4999));
       s.fetch();
       s.after(milliseconds(1));
       s.fetch();
     },
     {"given", "fetch", "fetch"}},
    {"OneFetchAtATime",
     [](Story& s) {
       s.fetch();
       s.after(milliseconds(10000));
       s.fetch();
     },
     {"given", "fetch"}},
    {"StaleListUsedWhenTheRefetchFails",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       s.after(milliseconds(6000));
       s.fetch();
       s.answer(503, "unavailable");
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
       s.fetch();  // the failed fetch may be tried again
     },
     {"given", "fetch", "fetch", "a", "b", "fetch"}},
    {"StaleListUsedWhenTheRefetchTimesOut",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://b.x");
       s.after(milliseconds(6000));
       s.fetch();
       s.noAnswer();
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "fetch", "b", "a"}},
    {"AFreshListReplacesTheOld",
     [](Story& s) {
       s.listed();
       s.settleOn(kGiven);
       s.after(milliseconds(6000));
       s.fetch();
       s.answer(200, R"({"regions":[{"region":"c","url":"wss://c.x","distance":3}]})");
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "fetch", "given", "c", "given"}},
};

INSTANTIATE_TEST_SUITE_P(Regions, RegionStory, testing::ValuesIn(kStories),
                         [](const testing::TestParamInfo<StoryRow>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace lk
