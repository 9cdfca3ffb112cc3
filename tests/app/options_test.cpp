/*
 * Checks command-line parsing against a table and the usage text against its exact wording. The
 * helpers run, defaults, help and error each build a row with one expected outcome, so a row names
 * only its arguments and what differs. One test feeds the rows to app::parseOptions and compares
 * outcome, options and message.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace {

using app::OptionsParse;
using Outcome = OptionsParse::Outcome;

struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  app::Options options;  // when Run
  std::string message;   // when Error
};

using Args = std::vector<std::string>;

ParseCase run(Args args, std::string addr, std::string url, std::string name) {
  return {std::move(args), Outcome::Run, app::Options{std::move(addr), std::move(url), std::move(name)}, ""};
}
// Expects options equal to a default app::Options. Several rows put --url after "-", "--", an
// empty argument or a plain word to show that parsing stops there and the later option has no
// effect.
ParseCase defaults(Args args) { return {std::move(args), Outcome::Run, app::Options{}, ""}; }
// The first decisive argument wins: -h before --port=5 gives help, while --port=5 before -h gives
// the error.
ParseCase help(Args args) { return {std::move(args), Outcome::Help, app::Options{}, ""}; }
// Messages name an option with one dash however it was typed (--port=5 gives -port), but bad
// syntax repeats the argument as given.
ParseCase error(Args args, std::string message) {
  return {std::move(args), Outcome::Error, app::Options{}, std::move(message)};
}

constexpr const char* kDefaultAddr = "127.0.0.1:0";

// Each row was checked against Go's flag package with the same three string options.
const std::vector<ParseCase> kParseCases = {
    defaults({}),
    run({"--url", "wss://x", "-name", "Radio 1"}, kDefaultAddr, "wss://x", "Radio 1"),
    run({"-url=wss://x", "--addr=[::1]:0"}, "[::1]:0", "wss://x", ""),
    run({"--name", "-x"}, kDefaultAddr, "", "-x"),
    run({"--name", "--url"}, kDefaultAddr, "", "--url"),
    run({"--name=a=b"}, kDefaultAddr, "", "a=b"),
    run({"-name", "a", "-name", "b"}, kDefaultAddr, "", "b"),
    run({"--addr", ""}, "", "", ""),
    run({"--url", "x", "extra", "--port=5", "-h"}, kDefaultAddr, "x", ""),
    run({"-addr=1", "--", "-h"}, "1", "", ""),
    defaults({"-name="}),
    defaults({"-name", ""}),
    defaults({"--", "--url", "x"}),
    defaults({"-", "--url", "x"}),
    defaults({"", "--url", "x"}),
    defaults({"extra", "--url", "x"}),
    help({"-h"}),
    help({"--h"}),
    help({"-help"}),
    help({"--help"}),
    help({"--help=1"}),
    help({"-h="}),
    help({"-url=x", "-h", "--port=5"}),
    error({"--port=5"}, "flag provided but not defined: -port"),
    error({"-URL", "x"}, "flag provided but not defined: -URL"),
    error({"-hh"}, "flag provided but not defined: -hh"),
    error({"-a=b=c"}, "flag provided but not defined: -a"),
    error({"-na me", "x"}, "flag provided but not defined: -na me"),
    error({"--port=5", "-h"}, "flag provided but not defined: -port"),
    error({"-url"}, "flag needs an argument: -url"),
    error({"--name", "x", "--addr"}, "flag needs an argument: -addr"),
    error({"---x"}, "bad flag syntax: ---x"),
    error({"---"}, "bad flag syntax: ---"),
    error({"-=x"}, "bad flag syntax: -=x"),
    error({"--=x"}, "bad flag syntax: --=x"),
    error({"-="}, "bad flag syntax: -="),
};

TEST(OptionsTest, ParsesLikeGoFlagPackage) {
  for (const ParseCase& c : kParseCases) {
    std::string shown;
    // Brackets keep an empty argument visible: {"-name", ""} is shown as [-name] [].
    for (const std::string& arg : c.args) shown += "[" + arg + "] ";
    SCOPED_TRACE(shown);
    const OptionsParse parsed = app::parseOptions(c.args);
    ASSERT_EQ(parsed.outcome, c.outcome);
    if (c.outcome == Outcome::Run) {
      EXPECT_EQ(parsed.options.addr, c.options.addr);
      EXPECT_EQ(parsed.options.url, c.options.url);
      EXPECT_EQ(parsed.options.name, c.options.name);
    }
    // Compared for each outcome, so Run and Help must leave the message empty.
    EXPECT_EQ(parsed.message, c.message);
  }
}

TEST(OptionsTest, UsageTextIsExact) {
  // The options appear in alphabetical order, and only -addr, whose default is not empty, shows
  // one.
  EXPECT_EQ(app::usageText("/opt/vornix/vornix-publish"),
            "Usage of /opt/vornix/vornix-publish:\n"
            "  -addr string\n"
            "    \tlocalhost TCP address to listen on for audio/data frames (default \"127.0.0.1:0\")\n"
            "  -name string\n"
            "    \tpublisher participant display name (informational)\n"
            "  -url string\n"
            "    \tLiveKit server URL, e.g. wss://vornix.livekit.cloud\n");
}

}  // namespace
