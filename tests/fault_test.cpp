// Faults in mid-pass: every failed read, write or allocation ends in status 3 with no
// output left behind, and a refusal before the output leaves an existing file alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>

#include "cli/run.h"
#include "filecodec/worker_pool.h"
#include "platform/fault_seam.h"
#include "tests/pass_runner.h"
#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel {
namespace {

// run() in this process, so that the fault seam of the file layer applies; its
// progress text goes to /dev/null.
int run_here(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"zel"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    setenv("ZEL_KEY", "0011223344556677", 1);
    unsetenv("ZEL_KEY_FILE");
    const int saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    close(devnull);
    const int status = run(int(words.size()), argv.data());
    dup2(saved, 1);
    close(saved);
    return status;
}

enum class Fault { read, write, allocation };

struct FaultCase {
    const char* name;
    char mode;
    Fault fault;
    long nth;
};

// Over a new output and over an existing one: a new output never gets its name, and
// an existing one (a regular file with one name, replaced by rename) keeps what it had.
TEST(FaultInjection, EveryFailureIsStatus3AndLeavesNoIncompleteOutput) {
    const FaultCase cases[] = {
        {"first body read", 'e', Fault::read, 1},
        {"read part-way", 'e', Fault::read, 3},
        {"header read", 'd', Fault::read, 1},
        {"body read part-way", 'd', Fault::read, 4},
        {"header write", 'e', Fault::write, 1},
        {"write part-way", 'e', Fault::write, 2},
        {"decoded write part-way", 'd', Fault::write, 2},
        {"first buffer", 'e', Fault::allocation, 1},
    };
    test::TempDir dir;
    const std::string plain = test::as_string(test::random_bytes((3 << 20) + 5, 11));
    test::write_file(dir / "plain", plain);
    ASSERT_EQ(run_here({"e", dir / "plain", dir / "coded"}), 0);
    for (const FaultCase& c : cases)
        for (const bool existed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existed ? ", existing output" : ", new output"));
            unlink((dir / "out").c_str());
            if (existed) test::write_file(dir / "out", "existing content");
            if (c.fault == Fault::read) arm_read_fault(c.nth);
            if (c.fault == Fault::write) arm_write_fault(c.nth);
            if (c.fault == Fault::allocation) arm_allocation_fault(c.nth);
            const int status =
                run_here({std::string(1, c.mode), dir / (c.mode == 'e' ? "plain" : "coded"), dir / "out"});
            arm_read_fault(0);
            arm_write_fault(0);
            arm_allocation_fault(0);
            EXPECT_EQ(status, 3);
            EXPECT_EQ(test::read_file(dir / "out"),
                      existed ? std::optional<std::string>("existing content") : std::nullopt);
        }
}

// A folder on which unlink fails even for root (append-only); false where the file
// system or the privileges do not allow it.
bool make_append_only(const std::string& folder, bool on) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// When the output's path is not the only way to its data, removing the path is not
// enough: the data is destroyed first, and no name the user made is removed.
TEST(FaultInjection, AFailedRunLeavesNoDataUnderAnyName) {
    test::TempDir dir;
    test::write_file(dir / "plain", test::as_string(test::random_bytes((3 << 20) + 5, 13)));
    struct Route {
        const char* name;
        std::function<std::string()> make;  // the output path
        std::string data_at;                // where the run's data would land
    };
    int held = -1;
    const Route routes[] = {
        {"a symbolic link", [&] { return symlink("target", (dir / "out").c_str()) == 0 ? dir / "out" : ""; },
         dir / "target"},
        {"a second hard link",
         [&] { return link((dir / "target").c_str(), (dir / "out").c_str()) == 0 ? dir / "out" : ""; }, dir / "target"},
        {"a path that cannot be removed (/proc)",
         [&] {
             held = open((dir / "target").c_str(), O_RDONLY);
             return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held);
         },
         dir / "target"},
        {"a folder that refuses removal",
         [&] {
             const bool ok = mkdir((dir / "sealed").c_str(), 0755) == 0 && make_append_only(dir / "sealed", true);
             return ok ? dir / "sealed/out" : "";
         },
         dir / "sealed/out"},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        test::write_file(dir / "target", "earlier content");
        const std::string out = route.make();
        if (out.empty()) {
            std::cout << "skipped (not possible here): " << route.name << "\n";
            continue;
        }
        arm_write_fault(3);
        const int status = run_here({"e", dir / "plain", out});
        arm_write_fault(0);
        EXPECT_EQ(status, 3);
        EXPECT_EQ(test::file_size(route.data_at).value_or(0), 0u);
        if (held >= 0) close(held);
        held = -1;
        unlink((dir / "out").c_str());
        make_append_only(dir / "sealed", false);
    }
}

// Write-through holds for the name as well: the folder is synced after the file, and
// a failure there fails the run. A longer output is flushed while it is written too
// (sync 1 is then that flush); a failed early flush fails the run even though the
// final sync succeeds, since the system would report the lost write only once.
TEST(FaultInjection, AFailedSyncOfTheFileOrItsFolderIsAFailedRun) {
    test::TempDir dir;
    test::write_file(dir / "short", "plain");
    test::write_file(dir / "long", test::as_string(test::random_bytes(17 << 20, 13)));
    const struct {
        const char* name;
        const char* input;
        long nth;
    } cases[] = {
        {"the file", "short", 1},
        {"the folder", "short", 2},
        {"an early flush", "long", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arm_sync_fault(c.nth);
        EXPECT_EQ(run_here({"e", dir / c.input, dir / "out"}), 3);
        arm_sync_fault(0);
        EXPECT_EQ(test::file_size(dir / "out"), std::nullopt);
    }
    EXPECT_EQ(run_here({"e", dir / "long", dir / "out"}), 0);
}

TEST(FaultInjection, ShortOfMemoryAfterTheFirstBufferStillFinishesCorrectly) {
    test::TempDir dir;
    const std::string plain = test::as_string(test::random_bytes((2 << 20) + 1, 12));
    test::write_file(dir / "plain", plain);
    ASSERT_EQ(run_here({"e", dir / "plain", dir / "expected"}), 0);
    arm_allocation_fault(2);
    EXPECT_EQ(run_here({"e", dir / "plain", dir / "out"}), 0);
    arm_allocation_fault(0);
    EXPECT_EQ(test::read_file(dir / "out"), test::read_file(dir / "expected"));
}

// Helpers that cannot be started leave the pass to those that could, or to the
// calling thread alone: the first, a middle one, or the only one with two threads.
// The pool's idle helpers are ended first, so that the pass has to start its own.
TEST(FaultInjection, ThreadsThatCannotStartLeaveTheResultAsItWas) {
    test::TempDir dir;
    const std::string plain = test::as_string(test::random_bytes((1 << 20) + 3, 14));
    test::write_file(dir / "plain", plain);
    const KeySetting key = test::key_from_hex("0011223344556677");
    PassOptions one;
    one.threads = 1;
    ASSERT_EQ(test::run_pass_on_files(true, dir / "plain", dir / "expected", key, one).status, ZEL_OK);
    struct Case {
        unsigned threads;
        long nth;
    };
    for (const Case c : {Case{8, 1}, Case{8, 2}, Case{8, 5}, Case{2, 1}, Case{3, 2}}) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + " fault " + std::to_string(c.nth));
        PassOptions o;
        o.threads = c.threads;
        o.chunk_blocks = 1024;
        end_idle_helpers();
        arm_thread_fault(c.nth);
        const int status = test::run_pass_on_files(true, dir / "plain", dir / "out", key, o).status;
        arm_thread_fault(0);
        EXPECT_EQ(status, ZEL_OK);
        EXPECT_TRUE(test::read_file(dir / "out") == test::read_file(dir / "expected"));
    }
}

// The input loses its tail while the run is held up part-way (its progress text
// unread in a full pipe): the reads that follow come up short.
TEST(FaultInjection, InputThatShrinksWhileReadIsAFailedRead) {
    test::TempDir dir;
    const int fd = open((dir / "in").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, 96 << 20), 0);
    test::ChildSpec spec;
    spec.args = {"e", "in", "out"};
    spec.env = {{"ZEL_KEY", "0011223344556677"}};
    spec.dir = dir.path();
    spec.trigger = test::Trigger::first_output;
    spec.mid_run = [fd] { ASSERT_EQ(ftruncate(fd, 1 << 20), 0); };
    const test::ChildResult r = test::run_zel(spec);
    close(fd);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.find(" 100%\n"), std::string::npos);
    EXPECT_EQ(test::read_file(dir / "out"), std::nullopt);
}

TEST(FaultInjection, OutputWhereNothingCanBeCreated) {
    test::TempDir dir;
    test::write_file(dir / "in", "plain");
    struct {
        const char* name;
        std::string out;
        bool needs_permissions;
    } cases[] = {
        {"a read-only file system", "/proc/zel-output", false},
        {"a read-only folder", dir / "ro/out", true},
    };
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0555), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_permissions && geteuid() == 0) {
            // Permissions do not bind root; the read-only file system case stands in.
            continue;
        }
        test::ChildSpec spec;
        spec.args = {"e", dir / "in", c.out};
        spec.env = {{"ZEL_KEY", "0011223344556677"}};
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(test::read_file(c.out), std::nullopt);
    }
}

}  // namespace
}  // namespace zel
