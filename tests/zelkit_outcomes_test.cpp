// What zelkit reports is what it did: refusals come before anything is made, the
// summary's counts agree with the status, a file verify did not compare is no success,
// a key that does not fit fails a decode, lists come from pipes, and cat decodes
// standard input.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"
#include "tests/zelkit_run.h"
#include "zel/zel.h"

namespace zel {
namespace {

using test::ChildResult;
using test::ChildSpec;
using test::encoded;
using test::KEY;
using test::key_env;
using test::KEY_HEX;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::zelkit;
using test::zelkit_spec;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

const char OTHER_HEX[] = "fedcba98765432f1";
const std::uint8_t OTHER[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0xf1};

// What the format's buffer call makes of an encoding under a key, fitting or not.
std::string decoded(const std::uint8_t* key, const std::string& encoding) {
    std::string out(encoding.size(), '\0');
    std::size_t size = 0;
    EXPECT_EQ(zel_decode_buffer(key, encoding.data(), encoding.size(), out.data(), out.size(), &size), ZEL_OK);
    out.resize(size);
    return out;
}

// zelkit run by bash, for what only a shell makes: process substitutions, "<(...)".
ChildResult zelkit_in_bash(const std::string& command_line, const std::string& dir) {
    ChildSpec spec;
    spec.binary = "/bin/bash";
    spec.args = {"-c", "exec \"$0\" " + command_line, ZELKIT_BINARY};
    spec.dir = dir;
    spec.env = {{"ZEL_KEY", KEY_HEX}};
    return test::run_zel(spec);
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    std::vector<const char*> never_made;      // below the test's folder
    std::vector<std::string> first_run = {};  // a batch run before, whose journal is kept
    const char* first_key = KEY_HEX;
    int status = 1;
};

// Each is refused (status 1, or 4 for a key) before any folder or file exists.
TEST(ZelkitOutcomes, RefusalsComeBeforeAnythingIsMade) {
    const std::vector<RefusalCase> cases = {
        {"DST inside SRC through a folder that is not there yet",
         {"encode", "src", "-o", "nothere/../src/out"},
         "lies inside src",
         {"nothere", "src/out"}},
        {"DST inside SRC, spelt with a dot part",
         {"encode", "src", "-o", "./src/./x/../out"},
         "lies inside",
         {"src/out", "src/x"}},
        {"a suffix that climbs out of DST",
         {"encode", "src", "-o", "deep/out", "--suffix", "/../../escaped"},
         "--suffix may not hold a path separator",
         {"deep", "escaped"}},
        {"a suffix that names a folder below DST",
         {"decode", "src", "-o", "out", "--suffix", "d/f"},
         "--suffix may not hold a path separator",
         {"out"}},
        {"verify with a suffix that holds a separator",
         {"verify", "src", "src", "--suffix", "/x"},
         "--suffix may not hold a path separator",
         {}},
        {"a list that cannot be read",
         {"encode", "--files-from", "no-list", "-o", "out"},
         "cannot read the list",
         {"out"}},
        {"a --journal that is no journal",
         {"encode", "src", "-o", "new/out", "--journal", "src/f"},
         "not a journal",
         {"new"}},
        {"a resume of a journal kept elsewhere whose batch had another key",
         {"encode", "src", "-o", "new/out", "--journal", "kept", "--resume"},
         "had another key",
         {"new"},
         {"encode", "src", "-o", "first", "--journal", "kept"},
         OTHER_HEX,
         4},
        {"a resume of a journal kept elsewhere whose batch had another suffix",
         {"encode", "src", "-o", "new/out", "--journal", "kept", "--resume", "--suffix", ".z"},
         "another command or --suffix",
         {"new"},
         {"encode", "src", "-o", "first", "--journal", "kept"}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir((dir / "src").c_str(), 0777);
        write_file(dir / "src/f", "plain");
        if (!c.first_run.empty()) {
            ASSERT_EQ(zelkit(c.first_run, dir.path(), key_env(c.first_key)).status, 0);
        }
        const ChildResult r = zelkit(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_file(dir / "src/f"), "plain");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        for (const char* path : c.never_made) {
            struct stat st {};
            EXPECT_NE(lstat((dir / path).c_str(), &st), 0) << path << " was made";
        }
    }
}

struct CountCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* summary;
};

// The summary line's failed and left-out counts are those the status follows from: a
// source that cannot be read is a failure; what is left out is a failure only to
// verify, which says equal of nothing it did not compare, and to check, which says
// that a key fits.
TEST(ZelkitOutcomes, TheSummaryCountsAgreeWithTheStatus) {
    const std::vector<CountCase> cases = {
        {"a missing source", {"encode", "missing", "src/f", "-o", "out"}, 6, "1 done, 0 skipped, 1 failed, 0 left out"},
        {"a listed path that climbs out",
         {"encode", "--files-from", "climbing", "-o", "out"},
         6,
         "1 done, 0 skipped, 1 failed, 0 left out"},
        {"a link left out of an encode", {"encode", "src", "-o", "out"}, 0, "1 done, 0 skipped, 0 failed, 1 left out"},
        {"a FIFO as the plain file to verify",
         {"verify", "fifo", "enc/f"},
         6,
         "0 done, 0 skipped, 0 failed, 1 left out"},
        {"a link in the plain tree to verify", {"verify", "src", "enc"}, 6, "1 done, 0 skipped, 0 failed, 1 left out"},
        {"a plain tree whose files were all compared",
         {"verify", "src/f", "enc/f"},
         0,
         "1 done, 0 skipped, 0 failed, 0 left out"},
        // check prints no summary: the file left out is named, and the status follows.
        {"a FIFO left out of a check", {"check", "enc", "fifo"}, 6, "fifo: not a regular file"},
        {"a check of every file", {"check", "enc"}, 0, ""},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir((dir / "src").c_str(), 0777);
        mkdir((dir / "enc").c_str(), 0777);
        write_file(dir / "src/f", "plain");
        write_file(dir / "enc/f", encoded(KEY, "plain"));
        symlink("f", (dir / "src/link").c_str());
        mkfifo((dir / "fifo").c_str(), 0666);
        write_file(dir / "climbing", "src/f\nsrc/../src/f\n");
        const ChildResult r = zelkit(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.summary), std::string::npos) << r.err;
    }
}

// A list of paths and a list of keys are read from a pipe as from a file, as a
// process substitution gives them.
TEST(ZelkitOutcomes, ListsAndKeysComeFromPipes) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash to make a process substitution";
    // The child is started through the emulator, which cannot run the native shell.
    if (test::running_under_emulator()) GTEST_SKIP() << "the shell that makes the pipes is native";
    TempDir dir;
    mkdir((dir / "in").c_str(), 0777);
    write_file(dir / "in/a b", "first");
    write_file(dir / "in/c", "second");
    const ChildResult lines = zelkit_in_bash("encode --files-from <(printf 'in/a b\\nin/c\\n') -o out", dir.path());
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_EQ(read_file(dir / "out/in/a b"), encoded(KEY, "first"));
    EXPECT_EQ(read_file(dir / "out/in/c"), encoded(KEY, "second"));
    const ChildResult nul = zelkit_in_bash("encode --files-from <(printf 'in/c\\0') -0 -o out0", dir.path());
    EXPECT_EQ(nul.status, 0) << nul.err;
    EXPECT_EQ(read_file(dir / "out0/in/c"), encoded(KEY, "second"));
    const ChildResult keys = zelkit_in_bash(
        std::string("check --keys <(printf '") + OTHER_HEX + "\\n" + KEY_HEX + "\\n') out/in/c", dir.path());
    EXPECT_EQ(keys.status, 0) << keys.err;
    EXPECT_EQ(keys.out, "out/in/c: key on line 2\n");
    EXPECT_EQ(keys.err.find(KEY_HEX), std::string::npos);
    // - is standard input, as for --files-from.
    const ChildResult piped = zelkit_in_bash(
        std::string("check --keys - out/in/c < <(printf '") + OTHER_HEX + "\\n" + KEY_HEX + "\\n')", dir.path());
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, "out/in/c: key on line 2\n");
    // A line that is no key is named as such.
    const ChildResult bad = zelkit_in_bash("check --keys <(printf '0011\\n') out/in/c", dir.path());
    EXPECT_EQ(bad.status, 4);
    EXPECT_NE(bad.err.find("line 1 is not a key"), std::string::npos) << bad.err;
}

// Decoding with a key whose last block's padding does not come out zero fails the
// file, "wrong key or damaged file", and writes nothing; --no-key-check decodes it
// regardless. Paddings of 8 and 4 bytes, so that the wrong key cannot pass by chance.
TEST(ZelkitOutcomes, AKeyThatDoesNotFitFailsTheDecodeUnlessTheCheckIsOff) {
    TempDir dir;
    mkdir((dir / "enc").c_str(), 0777);
    // Two files of one chunk, whose pass looks at the padding, and one of more, whose
    // last block is read first.
    const std::string p8 = encoded(OTHER, std::string(16, 'p')), p4 = encoded(OTHER, "twelve bytes");
    const std::string long_plain = test::as_string(test::random_bytes(600004, 9));
    write_file(dir / "enc/p8", p8);
    write_file(dir / "enc/p4", p4);
    write_file(dir / "enc/long", encoded(OTHER, long_plain));
    const ChildResult wrong = zelkit({"decode", "enc", "-o", "dec", "-j", "2"}, dir.path());
    EXPECT_EQ(wrong.status, 6) << wrong.err;
    EXPECT_NE(wrong.err.find("enc/p8: wrong key or damaged file"), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("enc/long: wrong key or damaged file"), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("0 done, 0 skipped, 3 failed"), std::string::npos) << wrong.err;
    EXPECT_FALSE(read_file(dir / "dec/p8").has_value());
    EXPECT_FALSE(read_file(dir / "dec/p4").has_value());
    EXPECT_FALSE(read_file(dir / "dec/long").has_value());
    const ChildResult regardless = zelkit({"decode", "enc", "-o", "any", "--no-key-check"}, dir.path());
    EXPECT_EQ(regardless.status, 0) << regardless.err;
    EXPECT_EQ(read_file(dir / "any/p4"), decoded(KEY, p4));
    const ChildResult right = zelkit({"decode", "enc", "-o", "right"}, dir.path(), key_env(OTHER_HEX));
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(read_file(dir / "right/p4"), "twelve bytes");
    EXPECT_TRUE(read_file(dir / "right/long") == long_plain);

    // A damaged last block fails the right key the same way.
    std::string damaged = p4;
    damaged.back() = char(damaged.back() ^ 0x40);
    write_file(dir / "damaged", damaged);
    const ChildResult harmed = zelkit({"decode", "damaged", "-o", "dmg"}, dir.path(), key_env(OTHER_HEX));
    EXPECT_EQ(harmed.status, 6) << harmed.err;
    EXPECT_NE(harmed.err.find("damaged: wrong key or damaged file"), std::string::npos) << harmed.err;

    // cat: refused before a byte goes out.
    const ChildResult cat = zelkit({"cat", "enc/p8"}, dir.path());
    EXPECT_EQ(cat.status, 2) << cat.err;
    EXPECT_EQ(cat.out, "");
    EXPECT_NE(cat.err.find("wrong key or damaged file"), std::string::npos) << cat.err;
    const ChildResult cat_any = zelkit({"cat", "enc/p8", "--no-key-check"}, dir.path());
    EXPECT_EQ(cat_any.status, 0) << cat_any.err;
    EXPECT_EQ(cat_any.out, decoded(KEY, p8));
}

struct StandardInputCase {
    const char* name;
    std::string input;
    const char* key_hex;
    int status;
    std::string out;
};

// cat - decodes standard input as encode - encodes it: the known answers whole, and
// what is not one encoding fails.
TEST(ZelkitOutcomes, CatDecodesStandardInput) {
    std::vector<StandardInputCase> cases;
    for (const auto& f : test::vector_lines("files.txt"))
        if (f[0] == KEY_HEX)
            cases.push_back({"a known answer", test::as_string(test::hex_bytes(f[2])), KEY_HEX, 0,
                             test::as_string(test::hex_bytes(f[1]))});
    ASSERT_GE(cases.size(), 3u);
    const std::string big = test::as_string(test::random_bytes(600001, 5)), big_encoded = encoded(KEY, big);
    cases.push_back({"more than a buffer", big_encoded, KEY_HEX, 0, big});
    cases.push_back({"cut short", big_encoded.substr(0, 300000), KEY_HEX, 3, ""});
    cases.push_back({"no whole header", "ab", KEY_HEX, 2, ""});
    cases.push_back({"bytes past the encoding", encoded(KEY, "x") + "y", KEY_HEX, 3, "x"});
    cases.push_back({"a key that does not fit", encoded(KEY, "twelve bytes"), OTHER_HEX, 2, ""});
    for (const StandardInputCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "in", c.input);
        ChildSpec spec = zelkit_spec({"cat", "-"}, dir.path(), key_env(c.key_hex));
        spec.stdin_file = dir / "in";
        const ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0 || !c.out.empty()) {
            EXPECT_EQ(r.out.size(), c.out.size());
            EXPECT_TRUE(r.out == c.out);
        }
    }
}

// A chain of folders below dir, each name 200 bytes long, deeper than a path may be
// (PATH_MAX): made and removed through descriptors, since no path reaches its end.
constexpr int DEEP_LEVELS = 22;

std::string deep_name() { return std::string(200, 'd'); }

void make_deep_tree(const std::string& dir) {
    int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < DEEP_LEVELS && at >= 0; ++i) {
        EXPECT_EQ(mkdirat(at, deep_name().c_str(), 0777), 0);
        const int next = openat(at, deep_name().c_str(), O_RDONLY | O_DIRECTORY);
        close(at);
        at = next;
    }
    const int file = openat(at, "deepest", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(file, 0);
    close(file);
    close(at);
}

void remove_deep_tree(const std::string& dir) {
    std::vector<int> chain{open(dir.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < DEEP_LEVELS && chain.back() >= 0; ++i)
        chain.push_back(openat(chain.back(), deep_name().c_str(), O_RDONLY | O_DIRECTORY));
    if (chain.back() >= 0) unlinkat(chain.back(), "deepest", 0);
    for (std::size_t i = chain.size() - 1; i > 0; --i) {
        close(chain[i]);
        unlinkat(chain[i - 1], deep_name().c_str(), AT_REMOVEDIR);
    }
    close(chain[0]);
}

struct ReasonCase {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
};

// What cannot be done is named as it is, and found before the work: a name too long
// for the file system once the suffix is added, a path deeper than a path may be, a
// link to nothing that --follow was asked to follow.
TEST(ZelkitOutcomes, TheReasonIsNamedAsItIs) {
    const std::string long_name(250, 'n');
    const std::vector<ReasonCase> cases = {
        {"a name too long with its suffix",
         {"encode", "long", "-o", "out", "--suffix", ".zelfile"},
         "the output's name is too long"},
        {"a path deeper than a path may be", {"encode", "deep", "-o", "out"}, "the path is too long"},
        {"a link to nothing, followed", {"encode", "links", "-o", "out", "--follow"}, "a symbolic link to nothing"},
        {"a link to nothing, named", {"encode", "links/nothing", "-o", "out"}, "a symbolic link to nothing"},
    };
    TempDir dir;
    mkdir((dir / "long").c_str(), 0777);
    write_file(dir / ("long/" + long_name), std::string(300000, 'x'));
    mkdir((dir / "deep").c_str(), 0777);
    make_deep_tree(dir / "deep");
    mkdir((dir / "links").c_str(), 0777);
    symlink("missing", (dir / "links/nothing").c_str());
    for (const ReasonCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult r = zelkit(c.args, dir.path());
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_NE(r.err.find(std::string(": ") + c.reason + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("0 done, 0 skipped, 1 failed, 0 left out"), std::string::npos) << r.err;
    }
    remove_deep_tree(dir / "deep");
}

// --force replaces what holds an output's name, but never a device node or a FIFO by
// a regular file (a symbolic link is replaced as a name, its target left alone).
TEST(ZelkitOutcomes, ForceNeverPutsAFileInPlaceOfADeviceOrAFifo) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0777);
    mkdir((dir / "out").c_str(), 0777);
    for (const char* name : {"device", "fifo", "link"}) write_file(dir / ("src/" + std::string(name)), name);
    const bool device = mknod((dir / "out/device").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
    if (!device) {
        std::printf("no device node can be made here (%s): the device case is left out\n", std::strerror(errno));
        unlink((dir / "src/device").c_str());
    }
    ASSERT_EQ(mkfifo((dir / "out/fifo").c_str(), 0600), 0);
    write_file(dir / "target", "outside");
    ASSERT_EQ(symlink("../target", (dir / "out/link").c_str()), 0);
    const ChildResult r = zelkit({"encode", "src", "-o", "out", "--force"}, dir.path());
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_NE(r.err.find("src/fifo: a device, FIFO or socket has the output's name"), std::string::npos) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat((dir / "out/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (device) {
        EXPECT_NE(r.err.find("src/device: a device, FIFO or socket has the output's name"), std::string::npos) << r.err;
        ASSERT_EQ(lstat((dir / "out/device").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_EQ(read_file(dir / "out/link"), encoded(KEY, "link"));
    EXPECT_EQ(read_file(dir / "target"), "outside");
}

// Two batches that create the same new output, the long one held in a read of its
// file (tests/hold_reads.cpp) while the short one runs from start to end: the short
// one names it, and the long one fails it at its end as the output exists, leaving
// the short one's bytes; with unnamed files and with hidden names.
TEST(ZelkitOutcomes, OfTwoBatchesCreatingOneOutputTheFirstToFinishNamesIt) {
    if (test::running_under_emulator()) GTEST_SKIP() << "the preloads need a native program";
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "hidden names");
        TempDir dir;
        mkdir((dir / "long").c_str(), 0777);
        mkdir((dir / "short").c_str(), 0777);
        test::make_sparse_file(dir / "long/same", std::uint64_t(4) << 20);
        write_file(dir / "short/same", "the short one");
        const std::string gate = dir / "gate";
        ChildSpec longer = zelkit_spec({"encode", "long", "-o", "out", "-j", "1"}, dir.path());
        longer.binary = ZELKIT_DYNAMIC_BINARY;
        longer.env["LD_PRELOAD"] = std::string(unnamed ? "" : ZEL_NO_UNNAMED_FILES " ") + ZEL_HOLD_READS;
        longer.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        longer.env["ZEL_TEST_HOLD_NAME"] = "/long/same";
        longer.env["ZEL_TEST_HOLD_OFFSET"] = std::to_string(1 << 20);
        longer.env["ZEL_TEST_HOLD_GATE"] = gate;
        ChildSpec shorter = zelkit_spec({"encode", "short", "-o", "out"}, dir.path());
        if (!unnamed) {
            shorter.binary = ZELKIT_DYNAMIC_BINARY;
            shorter.env["LD_PRELOAD"] = ZEL_NO_UNNAMED_FILES;
            shorter.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        }
        ChildResult first_started;
        std::thread held([&] { first_started = test::run_zel(longer); });
        // Waits for the event, the hold, however long the machine takes to get there.
        while (access((gate + ".held").c_str(), F_OK) != 0 && first_started.status == -1) usleep(1000);
        const ChildResult second_started = test::run_zel(shorter);
        write_file(gate, "");
        held.join();
        EXPECT_EQ(second_started.status, 0) << second_started.err;
        EXPECT_EQ(first_started.status, 6) << first_started.err;
        EXPECT_NE(first_started.err.find("long/same: the output exists"), std::string::npos) << first_started.err;
        EXPECT_EQ(read_file(dir / "out/same"), encoded(KEY, "the short one"));
    }
}

// The same race for encode - into a file: standard input held open (a FIFO) once its
// first byte is read, so that the output is under way, while a batch names the same
// output; at its end the encode fails it as the output exists, as zel does (status 1).
TEST(ZelkitOutcomes, AnEncodeOfStandardInputThatLosesItsNameSaysTheOutputExists) {
    TempDir dir;
    mkdir((dir / "short").c_str(), 0777);
    write_file(dir / "short/same", "the short one");
    const std::string fifo = dir / "in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ChildSpec from_stdin = zelkit_spec({"encode", "-", "-o", "out/same"}, dir.path());
    from_stdin.stdin_file = fifo;
    ChildResult first_started;
    std::thread held([&] { first_started = test::run_zel(from_stdin); });
    const int in = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(write(in, "x", 1), 1);
    // Its first byte read, the encode has its output under way.
    for (int unread = 1; ioctl(in, FIONREAD, &unread) == 0 && unread > 0 && first_started.status == -1;) usleep(1000);
    const ChildResult second_started = zelkit({"encode", "short", "-o", "out"}, dir.path());
    close(in);
    held.join();
    EXPECT_EQ(second_started.status, 0) << second_started.err;
    EXPECT_EQ(first_started.status, 1) << first_started.err;
    EXPECT_NE(first_started.err.find("out/same: the output exists"), std::string::npos) << first_started.err;
    EXPECT_EQ(read_file(dir / "out/same"), encoded(KEY, "the short one"));
}

struct LimitCase {
    long open_files;
    bool unnamed_files;  // else refused, as some file systems refuse them: hidden names
    int status;
};

// Under a low limit on open files the batch runs fewer threads, down to one that
// waits for the outputs the batch holds to be named and closed, and every file is
// done; below what even one file needs, each fails saying so. A tree of folders, so
// that the folders held open count too.
TEST(ZelkitOutcomes, ALowLimitOnOpenFilesMeansFewerThreadsNotFailedFiles) {
    if (test::running_under_emulator()) GTEST_SKIP() << "the hidden names' preload needs a native program";
    if (SANITIZED_BUILD)
        GTEST_SKIP() << "the sanitizers' runtime opens descriptors of its own (a pipe to check a pointer's type), "
                        "which a limit this low takes from it: its checks fail, not the batch";
    const LimitCase cases[] = {{8, true, 0}, {12, true, 0}, {10, false, 0}, {14, false, 0}, {5, true, 6}};
    TempDir dir;
    for (int i = 0; i < 150; ++i) {
        const std::string folder = "src/d" + std::to_string(i % 7);
        mkdir((dir / "src").c_str(), 0777);
        mkdir((dir / folder).c_str(), 0777);
        write_file(dir / (folder + "/f" + std::to_string(i)), std::to_string(i));
    }
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.open_files) +
                     (c.unnamed_files ? " files, unnamed files" : " files, hidden names"));
        const std::string out = "out" + std::to_string(c.open_files) + (c.unnamed_files ? "u" : "h");
        ChildSpec spec = zelkit_spec({"encode", "src", "-o", out, "-j", "8"}, dir.path());
        spec.open_files_limit = c.open_files;
        if (!c.unnamed_files) {
            spec.binary = ZELKIT_DYNAMIC_BINARY;
            spec.env["LD_PRELOAD"] = ZEL_NO_UNNAMED_FILES;
            spec.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
        }
        const ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.err.find("150 done, 0 skipped, 0 failed"), std::string::npos) << r.err;
            for (int i = 0; i < 150; i += 29)
                EXPECT_EQ(read_file(dir / (out + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i))),
                          encoded(KEY, std::to_string(i)));
        } else {
            EXPECT_NE(r.err.find("too many open files"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("cannot create the output"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace zel
