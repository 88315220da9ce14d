#pragma once
// Reading the known-answer files computed by an independent implementation.
#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

// The data lines of a vector file, split on white space; comments dropped.
std::vector<std::vector<std::string>> vector_lines(const std::string& file);

// The whole file's text lines, comments dropped.
std::vector<std::string> vector_text_lines(const std::string& file);

std::uint64_t hex_u64(const std::string& text);

// "-" is no bytes.
std::vector<std::uint8_t> hex_bytes(const std::string& text);

// \b and \n written out as escapes become the bytes themselves.
std::string unescape(const std::string& text);

// Deterministic random bytes.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed);

}  // namespace zel::test
