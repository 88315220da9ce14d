// A run stopped from outside: it ends by the very signal that stopped it (as the
// parent's wait sees it), and no name leads to any of its output's data, whatever
// the output was and wherever the signal found the run; an existing output it would
// have replaced stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "tests/run_binary.h"
#include "tests/temp_dir.h"

namespace zel {
namespace {

// Far more progress text than a pipe of one page holds (it takes only the first
// flush), so that with standard output unread the run blocks part-way through.
constexpr off_t INPUT_BYTES = 8 << 20;
constexpr int PIPE_BYTES = 4096;

test::ChildSpec encode_in_to_out(const test::TempDir& dir) {
    test::ChildSpec spec;
    spec.args = {"e", "in", "out"};
    spec.env = {{"ZEL_KEY", "0011223344556677"}};
    spec.dir = dir.path();
    spec.trigger = test::Trigger::first_output;
    spec.stdout_pipe_bytes = PIPE_BYTES;
    return spec;
}

TEST(Interrupt, EveryEndingSignalEndsTheRunByItselfAndLeavesNoOutput) {
    const struct {
        int sig;
        bool output_existed;
    } cases[] = {{SIGINT, false},  {SIGTERM, true}, {SIGHUP, false},  {SIGINT, true},     {SIGQUIT, false},
                 {SIGUSR1, false}, {SIGUSR2, true}, {SIGALRM, false}, {SIGVTALRM, false}, {SIGPROF, false},
                 {SIGXCPU, false}, {SIGPWR, false}, {SIGIO, false},   {SIGRTMIN, false},  {SIGRTMAX, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.output_existed ? " over an existing output" : ""));
        // An emulator keeps some of the real-time signals for itself.
        if (c.sig >= SIGRTMIN && test::running_under_emulator()) continue;
        test::TempDir dir;
        test::make_sparse_file(dir / "in", INPUT_BYTES);
        if (c.output_existed) test::write_file(dir / "out", "earlier content");
        test::ChildSpec spec = encode_in_to_out(dir);
        spec.signals = {c.sig};
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.term_signal, c.sig);
        EXPECT_EQ(r.status, -1);
        EXPECT_FALSE(r.out.empty());  // it had started
        EXPECT_EQ(r.out.find(" 100%\n"), std::string::npos);
        // An existing output is replaced only by a whole one: it keeps what it had.
        EXPECT_EQ(test::read_file(dir / "out"),
                  c.output_existed ? std::optional<std::string>("earlier content") : std::nullopt);
    }
}

// The run writes into the file a link leads to; stopped, it empties that file and
// leaves every name the user made in place. On two processors the pass's threads write
// the output themselves, so the cleanup must stop them first.
TEST(Interrupt, OutputReachedByOtherNamesIsEmptiedAndTheNamesStay) {
    const struct {
        const char* name;
        bool symbolic;
        int cpus;
    } cases[] = {{"symbolic link", true, 0},
                 {"second hard link", false, 0},
                 {"symbolic link, threads writing", true, 2},
                 {"second hard link, one thread", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::make_sparse_file(dir / "in", INPUT_BYTES);
        test::write_file(dir / "target", "earlier content");
        if (c.symbolic) {
            ASSERT_EQ(symlink("target", (dir / "out").c_str()), 0);
        } else {
            ASSERT_EQ(link((dir / "target").c_str(), (dir / "out").c_str()), 0);
        }
        test::ChildSpec spec = encode_in_to_out(dir);
        spec.cpus = c.cpus;
        spec.signals = {SIGTERM};
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.term_signal, SIGTERM);
        EXPECT_EQ(test::file_size(dir / "target"), 0u);
        struct stat st {};
        if (c.symbolic) {
            ASSERT_EQ(lstat((dir / "out").c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        } else {
            EXPECT_EQ(test::file_size(dir / "out"), std::nullopt);  // the run's own name goes
        }
    }
}

// Where unnamed files are refused the output is written under a hidden name: the
// cleanup removes that too, and what an existing output had stays.
TEST(Interrupt, TheHiddenNameOfAPendingOutputGoesToo) {
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "existing output" : "new output");
        test::TempDir dir;
        test::make_sparse_file(dir / "in", INPUT_BYTES);
        if (existed) test::write_file(dir / "out", "earlier content");
        test::ChildSpec spec = encode_in_to_out(dir);
        spec.binary = ZEL_DYNAMIC_BINARY;
        spec.env["LD_PRELOAD"] = ZEL_NO_UNNAMED_FILES;
        spec.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        bool hidden_during = false;
        spec.mid_run = [&] {
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                hidden_during |= entry.path().filename().string().rfind(".out.zel-", 0) == 0;
        };
        spec.signals = {SIGTERM};
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.term_signal, SIGTERM);
        EXPECT_TRUE(hidden_during);  // the run took the hidden name's way
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
        const std::set<std::string> expected =
            existed ? std::set<std::string>{"in", "out"} : std::set<std::string>{"in"};
        EXPECT_EQ(names, expected);
        if (existed) {
            EXPECT_EQ(test::read_file(dir / "out"), std::optional<std::string>("earlier content"));
        }
    }
}

// nohup and the background jobs of a non-interactive shell start the program with
// these ignored; so they must stay.
TEST(Interrupt, SignalsIgnoredAtStartStayIgnored) {
    test::TempDir dir;
    test::make_sparse_file(dir / "in", INPUT_BYTES);
    test::ChildSpec spec = encode_in_to_out(dir);
    spec.ignored_signals = {SIGINT, SIGHUP, SIGQUIT};
    spec.signals = {SIGINT, SIGHUP, SIGQUIT};
    const test::ChildResult r = test::run_zel(spec);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.out.size(), 6u);
    EXPECT_EQ(r.out.substr(r.out.size() - 6), " 100%\n");
    EXPECT_EQ(test::file_size(dir / "out"), std::uint64_t(INPUT_BYTES + 4 + 8));
}

// An output FIFO with no reader holds the open until one comes: Ctrl-C there must end
// the run, with nothing created.
TEST(Interrupt, WaitingForAFifosReaderCanBeInterrupted) {
    test::TempDir dir;
    test::write_file(dir / "in", "plain");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    test::ChildSpec spec;
    spec.args = {"e", "in", "fifo"};
    spec.env = {{"ZEL_KEY", "0011223344556677"}};
    spec.dir = dir.path();
    spec.trigger = test::Trigger::waiting_in_open;
    spec.signals = {SIGINT};
    spec.deadline_ms = 5000;
    const test::ChildResult r = test::run_zel(spec);
    EXPECT_EQ(r.term_signal, SIGINT);
    EXPECT_EQ(r.out, "");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// "Interrupted" means one thing: a run that ends by a signal leaves no output, even
// when the signal comes while the run closes its output, after a pass that failed or
// one that succeeded.
TEST(Interrupt, ASignalWhileTheOutputIsClosedStillLeavesNoOutput) {
    const struct {
        const char* name;
        long file_size_limit;
    } cases[] = {{"after a failed pass", 65536}, {"after a pass that succeeded", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::make_sparse_file(dir / "in", 1 << 20);
        test::ChildSpec spec = encode_in_to_out(dir);
        spec.binary = ZEL_DYNAMIC_BINARY;
        spec.env["LD_PRELOAD"] = ZEL_SLOW_CLOSE;
        spec.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        spec.file_size_limit = c.file_size_limit;
        spec.trigger = test::Trigger::first_error_output;
        spec.signals = {SIGTERM};
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.term_signal, SIGTERM);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(test::file_size(dir / "out"), std::nullopt);
    }
}

}  // namespace
}  // namespace zel
