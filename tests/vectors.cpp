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

std::uint64_t hex_u64(const std::string& text) { return std::stoull(text, nullptr, 16); }

std::vector<std::uint8_t> hex_bytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    if (text == "-") return out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'b' || text[i + 1] == 'n')) {
            out += text[i + 1] == 'b' ? '\b' : '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = std::uint8_t(gen());
    return out;
}

}  // namespace zel::test
