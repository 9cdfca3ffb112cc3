// The program's command-line arguments as UTF-8 text, argv[0] first. POSIX: argv as given.
// Windows: the wide command line, split by the system's rules (CommandLineToArgvW) and converted,
// because argv there is in the ANSI code page, which cannot hold every name.
// (platform_posix.cpp, platform_windows.cpp)
#pragma once

#include <string>
#include <vector>

namespace app {

std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace app
