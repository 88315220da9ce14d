#pragma once
// zelkit as the command-line tests start it: the test key, the program in a folder of
// the test's with the environment it is given, and what the buffer call makes of a
// file's content under a key (itself held to the known answers elsewhere).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/run_binary.h"

namespace zel::test {

inline constexpr char KEY_HEX[] = "0011223344556677";
inline constexpr std::uint8_t KEY[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// The environment that gives the program the key, and nothing else of ZEL_.
std::map<std::string, std::string> key_env(const std::string& key_hex = KEY_HEX);

ChildSpec zelkit_spec(const std::vector<std::string>& args, const std::string& dir,
                      std::map<std::string, std::string> env = key_env());

ChildResult zelkit(const std::vector<std::string>& args, const std::string& dir,
                   std::map<std::string, std::string> env = key_env());

// The whole encoding of plain under key; a failing call fails the test.
std::string encoded(const std::uint8_t* key, const std::string& plain);

}  // namespace zel::test
