// Folders made on the way to an output, and whether the call made the last one itself
// (a batch then knows it empty and looks up no name in it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/tree.h"
#include "tests/temp_dir.h"

namespace zel {
namespace {

// The one split of a path into its folder and its last name, for the batch's output
// folders, its journal's, and the names hidden beside an output.
TEST(Folders, APathsFolderPartAndWhereItsLastNameStarts) {
    const struct {
        const char* path;
        std::size_t name_start;
        const char* folder;
    } cases[] = {
        {"", 0, ""},         {"name", 0, ""},   {"a/name", 2, "a"}, {"a/b/name", 4, "a/b"},
        {"a//name", 3, "a"}, {"/name", 1, "/"}, {"//name", 2, "/"}, {"a/b/", 4, "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(last_name_start(c.path), c.name_start);
        EXPECT_EQ(folder_part(c.path), c.folder);
    }
}

TEST(Folders, MadeOnTheWayAndToldWhetherTheLastIsNew) {
    const struct {
        const char* name;
        const char* there;  // made beforehand: a folder, or a file where it ends in "="
        const char* path;
        bool ok;
        bool made;
    } cases[] = {
        {"a new folder in one that exists", "", "a", true, true},
        {"new folders all the way down", "", "a/b/c", true, true},
        {"a new folder under ones that exist", "a/b", "a/b/c", true, true},
        {"a folder that exists", "a/b", "a/b", true, false},
        {"a parent that exists, ending in a slash", "a/b", "a/b/", true, false},
        {"a file in its place", "a=", "a", false, false},
        {"a file in place of a parent", "a=", "a/b", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::string there = c.there;
        if (!there.empty() && there.back() == '=') {
            there.pop_back();
            test::write_file(dir / there, "x");
        } else if (!there.empty()) {
            std::filesystem::create_directories(dir / there);
        }
        bool made = !c.made;
        EXPECT_EQ(make_folders((dir / c.path).c_str(), &made), c.ok);
        EXPECT_EQ(made, c.made);
        if (c.ok) {
            EXPECT_TRUE(std::filesystem::is_directory(dir / c.path));
        }
        EXPECT_TRUE(make_folders((dir / c.path).c_str()) == c.ok);
    }
}

}  // namespace
}  // namespace zel
