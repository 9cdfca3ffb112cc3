// The port of an address as the program reports it ("127.0.0.1:5000", "[::1]:5000").
#pragma once

#include <string>

namespace apptest {

inline int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

}  // namespace apptest
