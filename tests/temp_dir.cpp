/*
 * Gives a test its own folder, and plain helpers to fill and inspect it. The folder lives as long
 * as its TempDir object, and whatever was put in it goes with it. Failures to create or write are
 * reported through gtest, while the reading helpers answer nullopt and leave the verdict to the
 * test.
 */
#include "tests/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace zel::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/zel-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp overwrites the X's in place, hence the writable, zero-terminated copy. Its result
    // points into buf, so path_ takes a copy.
    const char* made = mkdtemp(buf.data());
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
    // With an error code these calls report failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    // Tests may leave read-only folders behind; open them up so they can go.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) return std::nullopt;
    // An empty file gives an empty string, not nullopt.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::uint64_t(st.st_size);
}

void make_sparse_file(const std::string& path, std::uint64_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    // A non-fatal check, so that the descriptor is still closed after a failure.
    EXPECT_EQ(ftruncate(fd, off_t(size)), 0) << path;
    close(fd);
}

std::string as_string(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace zel::test
