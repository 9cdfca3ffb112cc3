// The command line: three string options with the syntax of Go's standard flag package, which the
// parent's launch code was written against.
//
//   -name value, --name value, -name=value, --name=value; the value after "=" may be empty and a
//   value in the next argument is taken whatever it looks like. "--" is consumed and ends the
//   options; so does the first argument that is not an option (or a lone "-"), which is kept with
//   everything after it and ignored. A repeated option keeps its last value.
//
// Pure functions; no I/O. The caller writes the texts to standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

struct Options {
  std::string addr = "127.0.0.1:0";
  std::string url;
  std::string name;
};

struct OptionsParse {
  enum class Outcome {
    Run,    // options holds the values
    Help,   // -h/-help was given: print the usage, exit 0
    Error,  // message holds the line to print before the usage, exit 2
  };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string message;  // "flag provided but not defined: -port" (no line feed)
};

// Parses the arguments after the program name.
OptionsParse parseOptions(const std::vector<std::string>& args);

// The usage text, each line ending in LF: "Usage of <program>:" and one entry per option.
std::string usageText(std::string_view program);

}  // namespace app
