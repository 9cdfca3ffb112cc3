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
    // Both functions must agree: a URL counts as hosted exactly when it has a regions URL.
    EXPECT_EQ(isHostedService(c.url), std::string(c.regions) != "") << c.url;
  }
}

// --- The endpoint's answer -----------------------------------------------------------------------

struct JsonCase {
  const char* name;
  const char* body;
  std::string parsed;  // "name=url,name=url" or "error"
};

// Flattens a result to one string so that a table row can hold it. A failed parse gives "error"
// and a successful empty list gives "", so the two stay apart.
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
  // Damage to the structure fails the whole answer: text that is not JSON, a list or an entry of
  // the wrong type, a distance that is an object. An entry whose url is missing, empty or not a
  // string is only skipped, and the others survive. Distance never sorts the list: "far" at 9000
  // stays ahead of "near" at 1.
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
  // A directive that can't be read as a whole number in range gives no value, which differs from
  // max-age=0, a valid age of zero seconds. A number too large is treated as absent, not clamped.
  // Letter case, spaces around the parts and quotes around the number don't matter.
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
// The list most stories work with. In an untouched round "a" comes before "b", and neither is the
// given URL.
const char* const kTwoRegions =
    R"({"regions":[{"region":"a","url":"wss://a.x","distance":"1"},{"region":"b","url":"wss://b.x","distance":"2"}]})";

// Tells what the plan does as short words: "given", "a", "b" for URLs, "wait", "none", "fetch".
struct Story {
  // The plan does no networking here: each method below hands it one event or asks it one
  // question, and the answers collect in told. A story is therefore a plain sequence of calls with
  // no threads or real time.
  RegionPlan plan;
  util::TimePoint now{};
  std::vector<std::string> told;

  // Taking the first join URL is part of construction, so each expected list opens with "given",
  // and the first join() in a story already asks for the second URL. A "?" would mean that the
  // plan did not start on the URL it was given.
  explicit Story(const std::string& url = kGiven) {
    plan.start(url);
    told.push_back(plan.firstJoinUrl() == url ? "given" : "?");
  }

  std::string name(const std::string& url) const {
    // Checked before asking the plan, so the given URL reads "given" even if a region lists it
    // too. A URL that the plan has no region for is told in full, which lets a story show that a
    // region has been forgotten.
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
  // Asks for the next URL of the first join. Once the URLs are used up the answer is None; it does
  // not go round again as rejoins do.
  void join() { tell(plan.nextJoinUrl()); }
  // Asks for the next URL of a recovery episode. Stories call plan.beginEpisode() first, since
  // that sets where the round starts.
  void rejoin() { tell(plan.nextRejoinUrl()); }
  // A resume only reads the current URL and does not move the plan along, so a rejoin after it
  // still gets the first URL of its round.
  void resume() { told.push_back(name(plan.currentUrl())); }
  // Starts a fetch when one is due, as the session does, and says so.
  bool fetch() {
    if (!plan.needsFetch(now)) return false;
    // From here until fetched() is called the plan has a fetch on its way: needsFetch() stays
    // false and a join is told to wait.
    plan.fetchStarted();
    told.push_back("fetch");
    return true;
  }
  // The answer is stamped with the story's current time, from which the list's freshness is
  // counted.
  void answer(int status, const std::string& body = kTwoRegions, const std::string& cacheControl = "") {
    plan.fetched(RegionsAnswer{status, body, cacheControl}, now);
  }
  // A fetch that ended without any HTTP answer reaches the plan as an error, not as a status.
  void noAnswer() { plan.fetched(util::fail("Get \"https://station.livekit.cloud/settings/regions\": context deadline exceeded"), now); }
  void listed(const std::string& cacheControl = "") {
    fetch();
    answer(200, kTwoRegions, cacheControl);
  }
  // Tells the plan which URL a connection succeeded on. The next episode starts from it, and
  // regions named by an earlier leave are dropped.
  void settleOn(const char* url) { plan.settled(url); }
  // Time moves only through this call, so the ages of cached lists are exact.
  void after(milliseconds time) { now += time; }
  // The attempt just made failed and its validation request answered status.
  void refused(int status) { plan.validated(status, util::fail("refused with " + std::to_string(status))); }
  // The log lines that leaveNamed() returns are ignored here; a separate test further down reads
  // them.
  void leave(const std::vector<RegionInfo>& regions) { plan.leaveNamed(regions); }
};

// Not in kTwoRegions, so in a story that uses that list a "c" can only have come from a leave.
const RegionInfo kRegionC{"c", "wss://c.x"};

struct StoryRow {
  const char* name;
  std::function<void(Story&)> story;
  // The complete expected telling, with the "given" from the constructor at its front.
  std::vector<std::string> told;
  std::string url = kGiven;
};

// GoogleTest finds this overload by argument type and uses it in failure messages, which would
// otherwise show the row as raw bytes.
void PrintTo(const StoryRow& row, std::ostream* out) { *out << row.name; }

class RegionStory : public testing::TestWithParam<StoryRow> {};

TEST_P(RegionStory, TriesTheUrlsInTurn) {
  const StoryRow& row = GetParam();
  Story story(row.url);
  row.story(story);
  // The whole list is compared, so one extra or missing word fails the story, including a fetch
  // that should not have happened.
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
       // Waiting uses up no URL: after the answer, the next join still gets "a", the first region.
       s.join();
       s.answer(200);
       s.join();
     },
     {"given", "fetch", "wait", "a"}},
    {"JoinSkipsARegionListingTheGivenUrl",
     [](Story& s) {
       s.fetch();
       // The given URL was already tried as the first one, so the "home" entry is passed over and
       // "b" comes next.
       s.answer(200, std::string(R"({"regions":[{"region":"home","url":")") + kGiven + R"("},{"region":"b","url":"wss://b.x"}]})");
       s.join();
       s.join();
     },
     {"given", "fetch", "b", "none"}},
    {"JoinAfterA500StaysWithTheGivenUrl",
     [](Story& s) {
       s.fetch();
       s.answer(500, "internal error");
       // A failed lookup leaves nothing to wait for, so the join gets "none" and not "wait".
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
       // A 200 whose body does not parse counts as a failed lookup, just like a 500.
       s.answer(200, "<html>");
       s.join();
     },
     {"given", "fetch", "none"}},
    {"RegionsRefused401IsFinal",
     [](Story& s) {
       s.fetch();
       s.answer(401, "invalid token");
       s.join();
       // A minute is far beyond the five seconds a list stays fresh by default, so it is the 401
       // and not the cache that keeps the plan from asking again.
       s.after(milliseconds(60000));
       s.fetch();  // never asked again
     },
     {"given", "fetch", "none"}},
    {"RegionsLookup403IsAFailedLookupNotARefusal",
     // A project pinned to some regions leaves the lookup open; a 403 from it is no verdict on
     // the token: the failover keeps going and the lookup may be tried again.
     [](Story& s) {
       s.fetch();
       s.answer(403, "");
       s.join();
       // The clock has not moved since the 403, so a failed lookup is due again at once.
       s.fetch();
       s.answer(200);
       s.refused(403);
       s.join();
     },
     {"given", "fetch", "none", "fetch", "a"}},
    {"ValidationRefusalIsFinalEvenWithAList",
     [](Story& s) {
       s.listed();
       // "a" and "b" are both still untried, yet a 401 from validation ends the join.
       s.refused(401);
       s.join();
     },
     {"given", "fetch", "none"}},
    {"EveryRegionForbiddingRunsOutOfUrls",
     [](Story& s) {
       s.listed();
       s.refused(403);
       s.join();
       s.refused(403);
       s.join();
       s.refused(403);
       s.join();
     },
     {"given", "fetch", "a", "b", "none"}},
    {"SelfHostedNeverFetchesAndOnlyTriesTheGivenUrl",
     [](Story& s) {
       // Tells nothing, because no fetch is ever due for a host outside the service. The join then
       // has no second URL, while rejoins keep returning to the only one there is.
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
       // The second "b" comes from the current URL; the two joins before it had told "a" and "b".
       s.resume();
     },
     {"given", "fetch", "a", "b", "b"}},
    {"RejoinsTryTheRegionItWasOnThenTheOthersThenTheGivenUrl",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://b.x");
       s.plan.beginEpisode();
       // A round holds each URL once: "b" where it was, then "a", then the given URL. The fourth
       // and fifth rejoins begin the same round again.
       for (int i = 0; i < 5; ++i) s.rejoin();
     },
     {"given", "fetch", "b", "a", "given", "b", "a"}},
    {"RejoinsAfterJoiningThroughTheGivenUrl",
     [](Story& s) {
       s.listed();
       s.settleOn(kGiven);
       s.plan.beginEpisode();
       // Having started the round, the given URL is not repeated at its end, so the fourth rejoin
       // is already the next round.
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
       // The first episode would have gone on to the given URL. Settling on "b" and beginning an
       // episode starts a fresh round there instead.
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
       // During a first join a 401 leaves no URL. In an episode the plan still answers, but stops
       // moving: each later rejoin gets "b", the URL that refused.
       s.refused(401);
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "a", "b", "b", "b"}},
    {"ForbiddenRejoinsMoveOn",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       s.plan.beginEpisode();
       s.rejoin();
       // A 403 speaks for one region only, so the round goes on as after an ordinary failure.
       s.refused(403);
       s.rejoin();
       s.refused(403);
       s.rejoin();
     },
     {"given", "fetch", "a", "b", "given"}},
    // A server's leave naming regions.
    {"ALeavesRegionsComeFirstInItsOrder",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       s.leave({kRegionC, {"b", "wss://b.x"}});
       s.plan.beginEpisode();
       // The leave's "c" and "b" come first, then the region it was on, then the given URL. "b" is
       // in both the leave and the list but is tried once, so the fifth rejoin is back at "c".
       for (int i = 0; i < 5; ++i) s.rejoin();
     },
     {"given", "fetch", "c", "b", "a", "given", "c"}},
    {"ALeavesRegionsLastUntilARejoinSucceeds",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       s.leave({kRegionC});
       s.plan.beginEpisode();
       s.rejoin();
       // Success on "c" uses up the leave's regions. The next round still starts there because it
       // is the current URL, but no region is known for it any more, so it is told in full, and
       // "a" from the list follows.
       s.settleOn("wss://c.x");
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "c", "wss://c.x", "a"}},
    {"ALeaveMidEpisodeStartsTheRoundAgainWithItsRegions",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
       // The round had reached "b" and the given URL was next. The leave restarts it with its own
       // region in front, so "b" is tried again and then "a".
       s.leave({{"b", "wss://b.x"}});
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "a", "b", "b", "a"}},
    {"ALeavesUnusableEntriesAreDropped",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       // Only the last entry survives: the others have a scheme that is not a server's, no URL, or
       // a URL with a query.
       s.leave({{"ftp", "ftp://x.example"}, {"empty", ""}, {"query", "wss://q.x/?a=1"}, kRegionC});
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "c", "a"}},
    {"ALeaveWithNothingUsableChangesNothing",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://b.x");
       s.leave({{"ftp", "ftp://x.example"}});
       // An empty leave and one whose entries are all dropped both leave the round starting at the
       // current region.
       s.leave({});
       s.plan.beginEpisode();
       s.rejoin();
     },
     {"given", "fetch", "b"}},
    {"SelfHostedIgnoresALeavesRegions",
     [](Story& s) {
       s.settleOn("ws://localhost:7880");
       s.leave({kRegionC});
       s.plan.beginEpisode();
       s.rejoin();
     },
     {"given", "given"},
     "ws://localhost:7880"},
    {"TheResumeALeaveAsksForStaysWhereItIs",
     [](Story& s) {
       s.listed();
       s.settleOn("wss://a.x");
       s.leave({kRegionC});
       s.plan.beginEpisode();
       // The leave's regions do not redirect the resume, which stays on "a". They wait for the
       // rejoin, which goes to "c".
       s.resume();
       s.rejoin();  // the server could not resume the session
     },
     {"given", "fetch", "a", "c"}},
    {"AListArrivingMidEpisodeIsUsed",
     [](Story& s) {
       s.fetch();
       s.settleOn(kGiven);
       s.plan.beginEpisode();
       // With no list yet, the round holds just the given URL. The answer that follows extends the
       // round in progress, so the next rejoins go on to "a" and "b" and do not repeat it.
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
       // However long the answer takes, the plan does not give up on a fetch by itself; only
       // fetched() makes room for another.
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
       // The list is six seconds old and past its five, but a failed refetch does not discard it:
       // the rejoins still find "a" and "b". Nor does the failure count as fresh, so the last
       // fetch is due at once.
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
       // The new list replaces the old one instead of joining it: "a" and "b" are gone, and the
       // round is the given URL and "c" before it repeats.
       s.answer(200, R"({"regions":[{"region":"c","url":"wss://c.x","distance":3}]})");
       s.plan.beginEpisode();
       s.rejoin();
       s.rejoin();
       s.rejoin();
     },
     {"given", "fetch", "fetch", "given", "c", "given"}},
};

// The row names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Regions, RegionStory, testing::ValuesIn(kStories),
                         [](const testing::TestParamInfo<StoryRow>& param) { return std::string(param.param.name); });

// --- What a refused handshake's validation says ----------------------------------------------------

// The status alone decides (a 404's text is "requested room does not exist" today, but the servers'
// texts change between releases).
TEST(RegionPlanValidation, TheStatusDecidesWhetherTheJoinMovesOn) {
  // Only 401 and 404 end the join. Every other status here moves on to "a", even 200, where
  // validation found nothing wrong although the attempt had failed.
  const std::pair<int, const char*> cases[] = {
      {401, "none"}, {404, "none"}, {403, "a"}, {400, "a"}, {500, "a"}, {503, "a"}, {200, "a"}, {0, "a"},
  };
  for (const auto& [status, next] : cases) {
    Story story;
    story.listed();
    story.refused(status);
    story.join();
    EXPECT_EQ(story.told.back(), next) << status;
    // refused() must be true for exactly the statuses that leave the join without a URL, since the
    // list still has two untried regions.
    EXPECT_EQ(story.plan.refused(), std::string(next) == "none") << status;
  }
}

// The error a first join fails with once it has no URL left, from its attempts' verdicts.
TEST(RegionPlanValidation, AJoinThatEveryRegionForbadeFailsWithTheFirstError) {
  struct Attempt {
    int status;
    const char* error;  // "" for an attempt whose signalling connected
  };
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;  // the given URL's, a's, b's
    const char* joinError;          // what the join fails with, the last attempt's error being "last"
    const char* url = kGiven;
  };
  // The first 403's error is reported when the attempts end in nothing but 403s, and an
  // unreachable server before them does not change that: "dial: refused", then two 403s, gives "a:
  // no". Any other outcome after a 403 makes the join fail with the last attempt's error.
  const Case cases[] = {
      {"AllForbidden", {{403, "given: no"}, {403, "a: no"}, {403, "b: no"}}, "given: no"},
      {"ForbiddenThenUnavailable", {{403, "given: no"}, {403, "a: no"}, {503, "unavailable: b"}}, "last"},
      {"ForbiddenThenUnauthorized", {{403, "given: no"}, {401, "unauthorized: expired"}}, "last"},
      {"ForbiddenThenRoomMissing", {{403, "given: no"}, {404, "not found"}}, "last"},
      {"UnreachableThenForbidden", {{0, "dial: refused"}, {403, "a: no"}, {403, "b: no"}}, "a: no"},
      {"ForbiddenThenConnectedButTimedOut", {{403, "given: no"}, {0, ""}}, "last"},
      {"SelfHostedForbidden", {{403, "own: no"}}, "own: no", "ws://localhost:7880"},
  };
  for (const Case& c : cases) {
    Story story(c.url);
    story.listed();
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      // The constructor already took the given URL for attempt 0, so only later attempts ask for
      // the next one.
      if (i > 0) story.join();
      const Attempt& attempt = c.attempts[i];
      // An empty text becomes an Error that holds no failure, which is how an attempt whose
      // signalling connected is reported.
      story.plan.validated(attempt.status, *attempt.error ? util::fail(attempt.error) : util::Error{});
    }
    // The caller passes in the last attempt's error and gets back either that or the kept one, so
    // "last" in a row means the plan had nothing better.
    const util::Error error = story.plan.joinError(util::fail("last"));
    EXPECT_EQ(error.message(), c.joinError) << c.name;
  }
}

TEST(RegionPlanLeave, SaysWhatItDroppedAndWhatItFollows) {
  Story story;
  story.listed();
  const std::vector<std::string> lines =
      story.plan.leaveNamed({{"ftp", "ftp://x.example"}, kRegionC, {"", "wss://d.x"}});
  // One line for the dropped entry and one for the order that will be followed. The entry without
  // a name is usable, since only its URL matters, and the second line shows it by that URL.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("region 'ftp' dropped"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("c, wss://d.x"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace lk
