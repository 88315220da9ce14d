#pragma once
// A scratch folder per test, removed afterwards, with small file helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zel::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);

// nullopt when the file does not exist or cannot be read.
std::optional<std::string> read_file(const std::string& path);

// nullopt when nothing is there (links followed); a failure shows the size, never
// megabytes of content.
std::optional<std::uint64_t> file_size(const std::string& path);

// A file of `size` zero bytes that takes no room on the disk (one hole), for inputs
// of megabytes or gigabytes.
void make_sparse_file(const std::string& path, std::uint64_t size);

std::string as_string(const std::vector<std::uint8_t>& bytes);

}  // namespace zel::test
