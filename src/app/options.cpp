/*
 * Turns the argument list into an Options value in one pass, looking each name up in a table that
 * also produces the usage text. A new option therefore needs a field in Options and a row in the
 * table. Parsing ends at the first error or help request, and the outcome tells the caller what to
 * print.
 */
#include "app/options.h"

#include <array>

namespace app {
namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  // Only printed in the usage. The value in effect without the option is the initializer in
  // Options, so the two must change together.
  std::string_view defaultValue;
  std::string Options::*field;
};

// In byte order of the names, the order the usage lists them.
constexpr std::array<OptionSpec, 3> kOptionSpecs = {{
    {"addr", "localhost TCP address to listen on for audio/data frames", "127.0.0.1:0", &Options::addr},
    {"name", "publisher participant display name (informational)", "", &Options::name},
    {"url", "LiveKit server URL, e.g. wss://vornix.livekit.cloud", "", &Options::url},
}};

const OptionSpec* findSpec(std::string_view name) {
  for (const OptionSpec& entry : kOptionSpecs) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

OptionsParse failure(std::string message) {
  OptionsParse result;
  result.outcome = OptionsParse::Outcome::Error;
  result.message = std::move(message);
  return result;
}

}  // namespace

OptionsParse parseOptions(const std::vector<std::string>& args) {
  OptionsParse result;
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" is consumed; nothing after it is read
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Catches "---x", whose name here is "-x", and "-=x", which has no name before the equals
    // sign.
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits: "-url=a=b" gives the name "url" and the value "a=b".
    if (const size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      hasValue = true;
    }

    const OptionSpec* entry = findSpec(name);
    if (entry == nullptr) {
      // Reached only when the table has no such name. A value attached to it, as in "-help=x", is
      // ignored.
      if (name == "h" || name == "help") {
        result.outcome = OptionsParse::Outcome::Help;
        return result;
      }
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (!hasValue) {
      if (i == args.size()) return failure("flag needs an argument: -" + std::string(name));
      // i is already past the option, so "-name -url" stores "-url" as the name.
      value = args[i++];
    }
    result.options.*(entry->field) = std::string(value);
  }
  return result;
}

std::string usageText(std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const OptionSpec& entry : kOptionSpecs) {
    text.append("  -").append(entry.name).append(" string\n    \t").append(entry.help);
    if (!entry.defaultValue.empty()) text.append(" (default \"").append(entry.defaultValue).append("\")");
    text += '\n';
  }
  return text;
}

}  // namespace app
