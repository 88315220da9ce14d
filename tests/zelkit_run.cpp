/*
 * Builds the spec for one run of the program, starts it through run_zel, and computes the bytes a
 * test expects of an output with a direct call into the library.
 */
#include "tests/zelkit_run.h"

#include <gtest/gtest.h>

#include <utility>

#include "zel/zel.h"

namespace zel::test {

std::map<std::string, std::string> key_env(const std::string& key_hex) { return {{"ZEL_KEY", key_hex}}; }

ChildSpec zelkit_spec(const std::vector<std::string>& args, const std::string& dir,
                      std::map<std::string, std::string> env) {
    ChildSpec spec;
    spec.binary = ZELKIT_BINARY;
    spec.args = args;
    spec.dir = dir;
    spec.env = std::move(env);
    return spec;
}

ChildResult zelkit(const std::vector<std::string>& args, const std::string& dir,
                   std::map<std::string, std::string> env) {
    return run_zel(zelkit_spec(args, dir, std::move(env)));
}

std::string encoded(const std::uint8_t* key, const std::string& plain) {
    // The string gets its full encoded length first, since the call writes into it and cannot grow
    // it.
    std::string out(std::size_t(zel_encoded_size(plain.size())), '\0');
    std::size_t size = 0;
    EXPECT_EQ(zel_encode_buffer(key, plain.data(), plain.size(), out.data(), out.size(), &size), ZEL_OK);
    return out;
}

}  // namespace zel::test
