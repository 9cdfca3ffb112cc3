// Windows only (forced into each unit test there): the POSIX calls some tests use to set and
// clear environment variables, on the C runtime's _putenv_s.
#pragma once

#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }  // "" removes the variable
