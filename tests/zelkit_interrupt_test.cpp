// zelkit stopped by a signal in mid-batch, as Ctrl+C or a service manager stops it:
// the process ends by that signal, no hidden name is left behind (also where unnamed
// files are refused and the outputs under way have hidden names), every done line of
// the journal is true, and --resume makes the tree of an uninterrupted run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_binary.h"
#include "tests/temp_dir.h"

namespace zel {
namespace {

using test::ChildResult;
using test::ChildSpec;
using test::TempDir;

const char KEY_HEX[] = "0011223344556677";
// Sorted first, it is under way on one thread while the other settles the small files.
constexpr std::uint64_t BIG_BYTES = std::uint64_t(192) << 20;
constexpr int SMALL_FILES = 300;

void make_source(const TempDir& dir) {
    mkdir((dir / "src").c_str(), 0777);
    test::make_sparse_file(dir / "src/a-big", BIG_BYTES);
    for (int i = 0; i < SMALL_FILES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "src/f%03d", i);
        test::write_file(dir / name, std::string(std::size_t(100 + 37 * i), char('a' + i % 26)));
    }
}

bool is_hidden_name(const std::string& name) {
    static const std::regex HIDDEN(R"(\..*\.zel-[0-9a-z]{6})");
    return std::regex_match(name, HIDDEN);
}

std::vector<std::string> hidden_names(const std::string& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (is_hidden_name(it->path().filename().string())) found.push_back(it->path().string());
    return found;
}

bool same_bytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> x(1 << 20), y(1 << 20);
    for (;;) {
        fa.read(x.data(), std::streamsize(x.size()));
        fb.read(y.data(), std::streamsize(y.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(x.begin(), x.begin() + fa.gcount(), y.begin())) return false;
        if (fa.gcount() == 0) return true;
    }
}

struct DoneLine {
    std::string output;
    std::uint64_t size;
};

// The journal's done lines (the paths here need no escapes).
std::vector<DoneLine> done_lines(const std::string& journal) {
    std::vector<DoneLine> done;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() == 7 && fields[0] == "done") done.push_back({fields[4], std::stoull(fields[5])});
    }
    return done;
}

// With `hold_gate`, the big file's first read past 16 MiB waits until that file exists
// (tests/hold_reads.cpp), and says so by creating it with ".held" added.
ChildSpec encode_spec(const TempDir& dir, const std::string& out, bool unnamed_files,
                      const std::string& hold_gate = "") {
    ChildSpec spec;
    spec.binary = unnamed_files && hold_gate.empty() ? ZELKIT_BINARY : ZELKIT_DYNAMIC_BINARY;
    spec.dir = dir.path();
    spec.env = {{"ZEL_KEY", KEY_HEX}};
    std::string preload = unnamed_files ? "" : ZEL_NO_UNNAMED_FILES;
    if (!hold_gate.empty()) {
        preload += (preload.empty() ? "" : " ") + std::string(ZEL_HOLD_READS);
        spec.env["ZEL_TEST_HOLD_NAME"] = "/a-big";
        spec.env["ZEL_TEST_HOLD_OFFSET"] = std::to_string(16 << 20);
        spec.env["ZEL_TEST_HOLD_GATE"] = hold_gate;
    }
    if (!preload.empty()) {
        spec.env["LD_PRELOAD"] = preload;
        spec.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    }
    spec.args = {"encode", "src", "-o", out, "-j", "2"};
    return spec;
}

// Whether the signal has been delivered: neither the process nor any of its threads
// still has it pending.
bool still_pending(int pid, int sig) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::uint64_t bit = std::uint64_t(1) << (sig - 1);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    return false;
}

TEST(ZelkitInterrupt, ASignalStopsTheBatchCleanlyAndResumeFinishesIt) {
    if (test::running_under_emulator()) GTEST_SKIP() << "the hidden names' preload needs a native program";
    TempDir dir;
    make_source(dir);
    ChildSpec reference = encode_spec(dir, "ref", true);
    reference.args.push_back("--quiet");
    ASSERT_EQ(test::run_zel(reference).status, 0);

    const struct {
        int sig;
        bool unnamed_files;
    } cases[] = {{SIGINT, true}, {SIGTERM, true}, {SIGINT, false}, {SIGTERM, false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = "dst" + std::to_string(n++);
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.unnamed_files ? ", unnamed files" : ", hidden names"));
        const std::string gate = dir / (out + "-gate");
        ChildSpec spec = encode_spec(dir, out, c.unnamed_files, gate);
        spec.args.push_back("--progress");  // its first line says the batch has started
        spec.trigger = test::Trigger::first_error_output;
        bool hidden_during = false;
        // In mid-batch: some files done and journalled, the big one held in its read
        // (where it has a hidden name, that shows it), whatever the machine's speed;
        // it goes on only once the signal has landed.
        spec.mid_run = [&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < until) {
                hidden_during = !hidden_names(dir / out).empty();
                if (!done_lines(dir / (out + "/.zelkit-journal")).empty() && (c.unnamed_files || hidden_during) &&
                    std::filesystem::exists(gate + ".held"))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        spec.signals = {c.sig};
        spec.after_signals = [&](int pid) {
            while (still_pending(pid, c.sig)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            test::write_file(gate, "");
        };
        const ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.term_signal, c.sig) << r.err;
        EXPECT_EQ(r.status, -1);
        EXPECT_NE(r.err.find("zelkit: interrupted"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" not started; "), std::string::npos) << r.err;
        EXPECT_TRUE(c.unnamed_files || hidden_during);
        EXPECT_TRUE(std::filesystem::exists(gate + ".held")) << "the big file was never held";
        EXPECT_EQ(hidden_names(dir / out), std::vector<std::string>{});
        // What the journal shows done is there, whole, under its name; the big file
        // was stopped, not finished.
        const std::vector<DoneLine> done = done_lines(dir / (out + "/.zelkit-journal"));
        EXPECT_GE(done.size(), 1u);
        EXPECT_LT(done.size(), std::size_t(SMALL_FILES) + 1);
        // The journal names outputs by their paths below DST.
        for (const DoneLine& d : done) {
            EXPECT_EQ(test::file_size(dir / (out + "/" + d.output)), d.size) << d.output;
            EXPECT_TRUE(same_bytes(dir / (out + "/" + d.output), dir / ("ref/" + d.output))) << d.output;
            EXPECT_NE(d.output, "a-big");
        }
        EXPECT_EQ(test::file_size(dir / (out + "/a-big")), std::nullopt);

        ChildSpec resume = encode_spec(dir, out, c.unnamed_files);
        resume.args.insert(resume.args.end(), {"--resume", "--quiet"});
        const ChildResult resumed = test::run_zel(resume);
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        EXPECT_EQ(hidden_names(dir / out), std::vector<std::string>{});
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "ref")) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name == ".zelkit-journal") continue;
            ++files;
            EXPECT_TRUE(same_bytes(entry.path().string(), dir / (out + "/" + name))) << name;
        }
        EXPECT_EQ(files, std::size_t(SMALL_FILES) + 1);
        std::size_t resumed_files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir / out))
            resumed_files += entry.is_regular_file();
        EXPECT_EQ(resumed_files, files);  // the journal gone with the batch done
        std::filesystem::remove_all(dir / out);
    }
}

// Encoding standard input into a file holds one output while it waits for more input:
// a signal then drops it at once, hidden name and all. (With unnamed files a kill
// leaves nothing either, so the hidden names are the case to see.)
TEST(ZelkitInterrupt, EncodingStandardInputLeavesNoHiddenNameWhenStopped) {
    if (test::running_under_emulator()) GTEST_SKIP() << "the hidden names' preload needs a native program";
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "input").c_str(), 0600), 0);
    // Held open for writing here, so that the program reads what is there and then
    // waits for more.
    const int writer = open((dir / "input").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string some(60000, 's');
    ASSERT_EQ(write(writer, some.data(), some.size()), ssize_t(some.size()));
    ChildSpec spec = encode_spec(dir, "", false);
    spec.args = {"encode", "-", "-o", "out.zel"};
    spec.stdin_file = dir / "input";
    spec.trigger = test::Trigger::after_delay;
    bool hidden_during = false;
    spec.mid_run = [&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!hidden_during && std::chrono::steady_clock::now() < until) {
            hidden_during = !hidden_names(dir.path()).empty();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    spec.signals = {SIGTERM};
    const ChildResult r = test::run_zel(spec);
    close(writer);
    EXPECT_TRUE(hidden_during);
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_EQ(hidden_names(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(test::file_size(dir / "out.zel"), std::nullopt);
}

}  // namespace
}  // namespace zel
