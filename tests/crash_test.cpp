// What a run leaves when it cannot clean up (kill -9), and when the world changes
// under it: the output's name leads only to a whole output, or to what it had before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel {
namespace {

const std::map<std::string, std::string> KEY = {{"ZEL_KEY", "0011223344556677"}};

test::ChildSpec encode(const test::TempDir& dir, const std::string& in, const std::string& out) {
    test::ChildSpec spec;
    spec.args = {"e", in, out};
    spec.env = KEY;
    spec.dir = dir.path();
    return spec;
}

// The same build with unnamed files refused, as on a file system without them.
void without_unnamed_files(test::ChildSpec* spec) {
    spec->binary = ZEL_DYNAMIC_BINARY;
    spec->env["LD_PRELOAD"] = ZEL_NO_UNNAMED_FILES;
    spec->env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
}

// The names in a folder other than these, with their content, each removed once
// taken.
std::map<std::string, std::string> take_other_files(const std::string& folder, const std::set<std::string>& expected) {
    std::map<std::string, std::string> others;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (expected.count(name) != 0) continue;
        others[name] = test::read_file(entry.path()).value_or("");
        std::filesystem::remove(entry.path());
    }
    return others;
}

// SIGKILL at moments spread over a whole run, from before the output exists to after
// it is named: the output's name leads to nothing (a new output), to the earlier
// content (an existing one), or to the whole result, never to part of it. With
// unnamed files refused, a hidden name in the folder may keep the partial data, as
// zel(1) says; with them, only the instant of a replacement between its link and its
// rename can leave one, holding the whole output. Nothing else may appear.
TEST(KillNine, AtRandomMomentsLeavesTheOutputWholeOrAsItWas) {
    if (test::running_under_emulator()) GTEST_SKIP() << "an emulator's timing says nothing of the program's";
    test::TempDir dir;
    const std::string plain = test::as_string(test::random_bytes(8 << 20, 15));
    test::write_file(dir / "in", plain);
    // The length of a whole run once the input is in the cache: the moments spread
    // over it.
    ASSERT_EQ(test::run_zel(encode(dir, "in", "expected")).status, 0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(test::run_zel(encode(dir, "in", "expected")).status, 0);
    const auto whole_run =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const std::optional<std::string> expected = test::read_file(dir / "expected");
    ASSERT_TRUE(expected.has_value());
    const struct {
        const char* name;
        bool existed;
        bool unnamed_files;
    } routes[] = {{"new output", false, true},
                  {"existing output", true, true},
                  {"new output, no unnamed files", false, false},
                  {"existing output, no unnamed files", true, false}};
    constexpr int MOMENTS = 30;
    std::mt19937 random(15);
    std::uniform_int_distribution<long> moment(0, whole_run.count());
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        int killed = 0, finished = 0, hidden_left = 0;
        for (int i = 0; i < MOMENTS; ++i) {
            unlink((dir / "out").c_str());
            if (route.existed) test::write_file(dir / "out", "earlier content");
            test::ChildSpec spec = encode(dir, "in", "out");
            if (!route.unnamed_files) without_unnamed_files(&spec);
            spec.stdout_file = "/dev/null";
            spec.trigger = test::Trigger::after_delay;
            spec.delay = std::chrono::microseconds(moment(random));
            spec.signals = {SIGKILL};
            const test::ChildResult r = test::run_zel(spec);
            ASSERT_TRUE(r.term_signal == SIGKILL || r.status == 0) << "status " << r.status;
            (r.term_signal == SIGKILL ? killed : finished) += 1;
            const std::optional<std::string> out = test::read_file(dir / "out");
            const std::optional<std::string> before =
                route.existed ? std::optional<std::string>("earlier content") : std::nullopt;
            EXPECT_TRUE(out == before || out == expected)
                << "killed after " << spec.delay.count() << " us: " << (out ? out->size() : 0) << " bytes under out";
            if (r.status == 0) {
                EXPECT_TRUE(out == expected) << (out ? out->size() : 0) << " bytes under out";
            }
            for (const auto& [other, content] : take_other_files(dir.path(), {"in", "out", "expected"})) {
                EXPECT_EQ(other.rfind(".out.zel-", 0), 0u) << "left behind: " << other;
                if (route.unnamed_files) {
                    EXPECT_TRUE(route.existed && content == *expected) << "left behind: " << other;
                }
                ++hidden_left;
            }
        }
        std::cout << route.name << ": " << killed << " killed, " << finished << " finished, " << hidden_left
                  << " hidden names left (whole run " << whole_run.count() << " us)\n";
    }
}

// An existing output with one name is replaced by a file of the same owner and mode;
// one that cannot be replaced as it is (another name, extended attributes) is written
// in place, so that every name and attribute the user made stays.
TEST(Outputs, ReplacedOnlyWhereNothingTheUserMadeIsLost) {
    test::TempDir dir;
    test::write_file(dir / "in", "plain text");
    ASSERT_EQ(test::run_zel(encode(dir, "in", "expected")).status, 0);
    const std::optional<std::string> expected = test::read_file(dir / "expected");
    const bool root = geteuid() == 0;
    const struct {
        const char* name;
        mode_t mode;
        bool other_owner;  // needs root
        bool hard_link;    // a second name, which must see the result
        bool xattr;        // a user attribute, which must stay
        bool replaced;     // a new inode under the name
    } cases[] = {
        {"plain file", 0640, false, false, false, true},
        {"other owner (root's run)", 0604, true, false, false, true},
        {"second hard link", 0644, false, true, false, false},
        {"extended attribute", 0644, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_owner && !root) {
            std::cout << "skipped (needs root): " << c.name << "\n";
            continue;
        }
        std::filesystem::remove(dir / "out");
        std::filesystem::remove(dir / "link");
        test::write_file(dir / "out", "earlier content");
        ASSERT_EQ(chmod((dir / "out").c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(chown((dir / "out").c_str(), 1234, 5678), 0);
        }
        if (c.hard_link) {
            ASSERT_EQ(link((dir / "out").c_str(), (dir / "link").c_str()), 0);
        }
        if (c.xattr && setxattr((dir / "out").c_str(), "user.note", "kept", 4, 0) != 0) {
            std::cout << "skipped (no user attributes here): " << c.name << "\n";
            continue;
        }
        struct stat before {};
        ASSERT_EQ(stat((dir / "out").c_str(), &before), 0);
        ASSERT_EQ(test::run_zel(encode(dir, "in", "out")).status, 0);
        struct stat after {};
        ASSERT_EQ(stat((dir / "out").c_str(), &after), 0);
        EXPECT_EQ(test::read_file(dir / "out"), expected);
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        if (c.hard_link) {
            EXPECT_EQ(test::read_file(dir / "link"), expected);
        }
        if (c.xattr) {
            char value[8] = {};
            EXPECT_EQ(getxattr((dir / "out").c_str(), "user.note", value, sizeof value), 4);
        }
        EXPECT_TRUE(take_other_files(dir.path(), {"in", "out", "expected", "link"}).empty());
    }
}

// Success means the output is there: a run whose output lost every name, or its
// folder, during the pass ends in 3 and never shows " 100%". An existing output
// unlinked meanwhile is simply named again, whole.
TEST(Outputs, SuccessMeansTheOutputHasItsName) {
    const struct {
        const char* name;
        const char* out;
        bool existed;
        bool hard_link;
        std::function<void(const test::TempDir&)> meanwhile;
        int status;
    } cases[] = {
        {"new output, its folder removed", "sub/out", false, false,
         [](const test::TempDir& d) { EXPECT_EQ(rmdir((d / "sub").c_str()), 0); }, 3},
        {"output with two names, both removed", "sub/out", true, true,
         [](const test::TempDir& d) {
             unlink((d / "sub/out").c_str());
             unlink((d / "sub/link").c_str());
         },
         3},
        {"existing output removed", "sub/out", true, false,
         [](const test::TempDir& d) { EXPECT_EQ(unlink((d / "sub/out").c_str()), 0); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::make_sparse_file(dir / "in", 8 << 20);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        if (c.existed) test::write_file(dir / c.out, "earlier content");
        if (c.hard_link) {
            ASSERT_EQ(link((dir / c.out).c_str(), (dir / "sub/link").c_str()), 0);
        }
        test::ChildSpec spec = encode(dir, "in", c.out);
        spec.stdout_pipe_bytes = 4096;
        spec.trigger = test::Trigger::first_output;
        spec.mid_run = [&] { c.meanwhile(dir); };
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.find(" 100%") != std::string::npos, c.status == 0);
        EXPECT_EQ(test::file_size(dir / c.out),
                  c.status == 0 ? std::optional<std::uint64_t>((8 << 20) + 12) : std::nullopt);
    }
}

// Every descriptor the end of a run needs is had before any data is written: short of
// them, the run fails (3) and leaves nothing, rather than skip the folder's sync.
TEST(Outputs, TheFolderSyncIsNeverSkippedForWantOfDescriptors) {
    if (test::running_under_emulator()) GTEST_SKIP() << "an emulator holds descriptors of its own";
    test::TempDir dir;
    test::write_file(dir / "in", "plain text");
    ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
    const struct {
        const char* out;
        long limit;
        int status;
    } cases[] = {
        {"out", 4, 3}, {"out", 5, 3}, {"out", 6, 3}, {"out", 16, 0}, {"link", 5, 3}, {"link", 6, 3}, {"link", 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.out) + " with " + std::to_string(c.limit) + " descriptors");
        unlink((dir / "out").c_str());
        unlink((dir / "target").c_str());
        test::ChildSpec spec = encode(dir, "in", c.out);
        spec.open_files_limit = c.limit;
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(test::file_size(dir / c.out).value_or(0), c.status == 0 ? 4u + 16u : 0u);
    }
}

// Two runs that create the same new output: the first to finish names it, and the
// other is refused at its end (status 1), its success never claimed over a name it
// did not get. The long run is held in mid-pass by its unread progress while the
// short one runs from start to end: with unnamed files, with hidden names, and with
// neither hard links nor a rename that refuses a taken name (the look and the rename
// then made under the folder's lock).
TEST(Outputs, OfTwoRunsCreatingOneOutputTheFirstToFinishNamesIt) {
    enum class Way { unnamed, hidden, hidden_without_links };
    for (const Way way : {Way::unnamed, Way::hidden, Way::hidden_without_links}) {
        SCOPED_TRACE(way == Way::unnamed  ? "unnamed files"
                     : way == Way::hidden ? "hidden names"
                                          : "hidden names, no links and no rename that refuses a taken name");
        test::TempDir dir;
        test::make_sparse_file(dir / "big", std::uint64_t(64) << 20);
        test::write_file(dir / "small", "small");
        test::ChildSpec longer = encode(dir, "big", "both");
        test::ChildSpec shorter = encode(dir, "small", "both");
        for (test::ChildSpec* spec : {&longer, &shorter}) {
            if (way != Way::unnamed) without_unnamed_files(spec);
            if (way == Way::hidden_without_links) spec->env["ZEL_TEST_NO_LINKS"] = "1";
        }
        longer.stdout_pipe_bytes = 4096;
        longer.trigger = test::Trigger::first_output;
        test::ChildResult first;
        longer.mid_run = [&] { first = test::run_zel(shorter); };
        const test::ChildResult second = test::run_zel(longer);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(test::file_size(dir / "both"), 4u + 8u);  // the short run's encoding
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{"big", "both", "small"})) << "a hidden name stayed";
    }
}

// The input must be what was read: a file whose size says nothing (/proc) is refused,
// and one written during the pass fails the run (tar's "file changed as we read it").
TEST(Inputs, OneThatChangesDuringThePassIsAFailedRun) {
    for (const char* proc : {"/proc/cpuinfo", "/proc/self/status"}) {
        SCOPED_TRACE(proc);
        test::TempDir dir;
        const test::ChildResult r = test::run_zel(encode(dir, proc, "out"));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(test::file_size(dir / "out"), std::nullopt);
    }
    const struct {
        const char* name;
        std::function<void(int fd)> change;
    } cases[] = {
        {"grown", [](int fd) { EXPECT_EQ(pwrite(fd, "more", 4, 8 << 20), 4); }},
        {"rewritten in place", [](int fd) { EXPECT_EQ(pwrite(fd, "same", 4, 100), 4); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const int fd = open((dir / "in").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        // An earlier time, so that the change shows whatever the clock's grain.
        const timespec earlier[2] = {{1'000'000, 0}, {1'000'000, 0}};
        ASSERT_EQ(futimens(fd, earlier), 0);
        test::write_file(dir / "out", "earlier content");
        test::ChildSpec spec = encode(dir, "in", "out");
        spec.stdout_pipe_bytes = 4096;
        spec.trigger = test::Trigger::first_output;
        spec.mid_run = [&] { c.change(fd); };
        const test::ChildResult r = test::run_zel(spec);
        close(fd);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out.find(" 100%"), std::string::npos);
        EXPECT_EQ(test::file_size(dir / "out"), 15u);  // "earlier content", as it was
    }
}

}  // namespace
}  // namespace zel
