/*
 * Turns the text of the vector files into values the tests can use. Lines are read and filtered
 * first, then split into fields, which the tests pass to the hex and escape converters as needed.
 * Bad input is reported as a non-fatal gtest failure and conversion goes on with a substitute, so
 * a returned value means something only if no failure was raised.
 */
#include "tests/vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace zel::test {

std::vector<std::string> vector_text_lines(const std::string& file) {
    const std::string path = std::string(ZEL_VECTORS_DIR) + "/" + file;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::vector<std::string> lines;
    // A comment needs its # in the first column; after a blank, or further along a line, it is
    // data.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') lines.push_back(line);
    EXPECT_FALSE(lines.empty()) << path << " has no cases";
    return lines;
}

std::vector<std::vector<std::string>> vector_lines(const std::string& file) {
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : vector_text_lines(file)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        out.push_back(fields);
    }
    return out;
}

namespace {

// -1 for anything but a hexadecimal digit, so that a damaged line fails loudly
// instead of being read as some other number.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Each digit shifts the value up by four bits: "1f" gives 1, then 0x1f. A bad digit counts as 0
// once it has been reported.
std::uint64_t hex_u64(const std::string& text) {
    EXPECT_TRUE(!text.empty() && text.size() <= 16) << "not a 64-bit hex value: " << text;
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        EXPECT_GE(d, 0) << "not a hex digit in " << text;
        v = (v << 4) | std::uint64_t(d < 0 ? 0 : d);
    }
    return v;
}

std::vector<std::uint8_t> hex_bytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    if (text == "-") return out;
    EXPECT_EQ(text.size() % 2, 0u) << "odd number of hex digits: " << text;
    // The bound i + 1 keeps the second digit inside the text; with an odd count, already reported
    // above, the last digit is dropped.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        EXPECT_TRUE(hi >= 0 && lo >= 0) << "not hex: " << text;
        out.push_back(std::uint8_t(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo)));
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Any other backslash is copied as it stands, also one at the very end. A backslash does
        // not protect the next one: two of them before an n give one backslash and a newline.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'b' || text[i + 1] == 'n')) {
            out += text[i + 1] == 'b' ? '\b' : '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The standard fixes the output of mt19937_64, so a seed gives the same bytes on every platform.
// Each byte is the low eight bits of one draw, so a shorter result is the start of a longer one
// with the same seed.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = std::uint8_t(gen());
    return out;
}

}  // namespace zel::test
