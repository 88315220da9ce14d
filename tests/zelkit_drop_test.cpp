// zelkit with paths and no command, as a file manager starts it for dropped files:
// each file and folder encoded or decoded beside itself (the known answers), outputs
// that exist left alone, where the key comes from (the default key file and its
// rules), a folder that cannot be written, and when the program waits before its
// console window would close.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/key_setting.h"
#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"
#include "tests/zelkit_run.h"

namespace zel {
namespace {

using test::ChildResult;
using test::ChildSpec;
using test::KEY_HEX;
using test::read_file;
using test::TempDir;
using test::write_file;

const char OTHER_HEX[] = "fedcba9876543210";

struct Answer {
    std::string plain, coded;
};

// The known answers of the key KEY_HEX, longest first (so that the first ones are
// not all empty files).
std::vector<Answer> answers() {
    std::vector<Answer> out;
    for (const auto& fields : test::vector_lines("files.txt"))
        if (fields.size() == 3 && fields[0] == KEY_HEX)
            out.push_back({test::as_string(test::hex_bytes(fields[1])), test::as_string(test::hex_bytes(fields[2]))});
    std::stable_sort(out.begin(), out.end(),
                     [](const Answer& a, const Answer& b) { return a.plain.size() > b.plain.size(); });
    return out;
}

ChildResult zelkit(const std::vector<std::string>& args, const std::string& dir,
                   std::map<std::string, std::string> env) {
    ChildSpec spec = test::zelkit_spec(args, dir, std::move(env));
    // Never the runner's own input: a case that waits for a key gets one byte.
    spec.stdin_file = spec.dir + "/.key-press";
    write_file(spec.stdin_file, "k");
    return test::run_zel(spec);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ZelkitDrop, FilesAndFoldersEncodedBesideThemselvesAndDecodedBack) {
    const std::vector<Answer> known = answers();
    ASSERT_GE(known.size(), 4u);
    TempDir dir;
    const std::string folder = "my d\xc3\xa9j\xc3\xa0 folder";
    for (const char* made : {"my d\xc3\xa9j\xc3\xa0 folder", "my d\xc3\xa9j\xc3\xa0 folder/sub"})
        mkdir((dir / made).c_str(), 0777);
    const std::vector<std::pair<std::string, const Answer*>> files = {
        {"r\xc3\xa9sum\xc3\xa9 one.txt", &known[0]},
        {"plain", &known[1]},
        {folder + "/inner file", &known[2]},
        {folder + "/sub/\xce\xb1\xce\xb2", &known[3]},
    };
    for (const auto& [path, answer] : files) write_file(dir / path, answer->plain);
    // A file already encoded is decoded in the same drop; in capitals its name is
    // another (as on Windows only the case differs, there it is decoded).
    write_file(dir / "coded.zel", known[1].coded);
    write_file(dir / "CAPITALS.ZEL", known[2].plain);

    const ChildResult run =
        zelkit({"r\xc3\xa9sum\xc3\xa9 one.txt", dir / "plain", folder + "/", "coded.zel", "CAPITALS.ZEL"}, dir.path(),
               {{"ZEL_KEY", KEY_HEX}});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "r\xc3\xa9sum\xc3\xa9 one.txt.zel"), known[0].coded);
    EXPECT_EQ(read_file(dir / "plain.zel"), known[1].coded);
    EXPECT_EQ(read_file(dir / (folder + ".zel/inner file.zel")), known[2].coded);
    EXPECT_EQ(read_file(dir / (folder + ".zel/sub/\xce\xb1\xce\xb2.zel")), known[3].coded);
    EXPECT_EQ(read_file(dir / "coded"), known[1].plain);
    EXPECT_EQ(read_file(dir / "CAPITALS.ZEL.zel"), known[2].coded);
    // A tree made whole keeps no journal.
    EXPECT_FALSE(read_file(dir / (folder + ".zel/.zelkit-journal")).has_value());
    EXPECT_FALSE(contains(run.err, "press a key")) << run.err;

    // The encoded tree dropped elsewhere comes back as the tree it was.
    TempDir other;
    ASSERT_EQ(rename((dir / (folder + ".zel")).c_str(), (other / "tree.zel").c_str()), 0);
    const ChildResult back = zelkit({"tree.zel"}, other.path(), {{"ZEL_KEY", KEY_HEX}});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(read_file(other / "tree/inner file"), known[2].plain);
    EXPECT_EQ(read_file(other / "tree/sub/\xce\xb1\xce\xb2"), known[3].plain);
}

TEST(ZelkitDrop, AnExistingOutputIsReportedAndKeptWhileTheRestIsDone) {
    const std::vector<Answer> known = answers();
    TempDir dir;
    write_file(dir / "a", known[0].plain);
    write_file(dir / "a.zel", "not to be replaced");
    write_file(dir / "b", known[1].plain);
    const ChildResult run = zelkit({"a", "b", "missing"}, dir.path(), {{"ZEL_KEY", KEY_HEX}});
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_EQ(read_file(dir / "a.zel"), "not to be replaced");
    EXPECT_EQ(read_file(dir / "b.zel"), known[1].coded);
    EXPECT_TRUE(contains(run.err, "a: the output exists")) << run.err;
    EXPECT_TRUE(contains(run.err, "missing: cannot open")) << run.err;
    EXPECT_TRUE(contains(run.err, "1 done, 0 skipped, 2 failed")) << run.err;
}

// A tree with a file that fails keeps its journal; dropped again it is finished from
// the journal's records, what is done skipped, and once nothing fails it is whole.
TEST(ZelkitDrop, ATreeDroppedAgainIsFinishedFromItsJournal) {
    const std::vector<Answer> known = answers();
    TempDir dir;
    mkdir((dir / "t").c_str(), 0777);
    mkdir((dir / "t/sub").c_str(), 0777);
    write_file(dir / "t/a", known[0].plain);
    write_file(dir / "t/sub/b", known[1].plain);
    // Its output's name, with the suffix, is one byte past what a name may be.
    const std::string too_long = "t/" + std::string(252, 'n');
    write_file(dir / too_long, known[2].plain);
    struct Step {
        const char* summary;
        int status;
    };
    const Step steps[] = {{"2 done, 0 skipped, 1 failed", 6}, {"0 done, 2 skipped, 1 failed", 6}};
    for (const Step& step : steps) {
        const ChildResult run = zelkit({"t"}, dir.path(), {{"ZEL_KEY", KEY_HEX}});
        EXPECT_EQ(run.status, step.status) << run.err;
        EXPECT_TRUE(contains(run.err, step.summary)) << run.err;
        EXPECT_TRUE(read_file(dir / "t.zel/.zelkit-journal").has_value());
    }
    ASSERT_EQ(unlink((dir / too_long).c_str()), 0);
    const ChildResult last = zelkit({"t"}, dir.path(), {{"ZEL_KEY", KEY_HEX}});
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(contains(last.err, "0 done, 2 skipped, 0 failed")) << last.err;
    EXPECT_EQ(read_file(dir / "t.zel/a.zel"), known[0].coded);
    EXPECT_EQ(read_file(dir / "t.zel/sub/b.zel"), known[1].coded);
    EXPECT_FALSE(read_file(dir / "t.zel/.zelkit-journal").has_value());
}

TEST(ZelkitDrop, AFirstWordThatNamesNothingIsAnUnknownCommand) {
    TempDir dir;
    write_file(dir / "b", "kept plain");
    const ChildResult run = zelkit({"encdoe", "b"}, dir.path(), {{"ZEL_KEY", KEY_HEX}});
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_TRUE(contains(run.err, "unknown command 'encdoe'")) << run.err;
    EXPECT_TRUE(contains(run.err, "usage: zelkit")) << run.err;
    EXPECT_FALSE(read_file(dir / "b.zel").has_value());
}

TEST(ZelkitDrop, DefaultKeyFilePathByEachSystemsRule) {
    struct Case {
        bool windows;
        const char *appdata, *xdg, *home, *expected;
    };
    const Case cases[] = {
        {true, "C:\\Users\\Ann\\AppData\\Roaming", "/x", "/home/ann", "C:\\Users\\Ann\\AppData\\Roaming\\zel\\key"},
        {true, nullptr, "/x", "/home/ann", ""},
        {false, "C:\\ignored", "/etc/xdg-ann", "/home/ann", "/etc/xdg-ann/zel/key"},
        {false, nullptr, "relative/conf", "/home/ann", "/home/ann/.config/zel/key"},
        {false, nullptr, "", "/home/ann", "/home/ann/.config/zel/key"},
        {false, nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(default_key_file_path(c.windows, c.appdata, c.xdg, c.home), c.expected)
            << (c.xdg != nullptr ? c.xdg : "(no XDG_CONFIG_HOME)");
}

TEST(ZelkitDrop, KeyFromTheSettingElseTheDefaultKeyFileWhichMustBeTheOwnersAlone) {
    const std::vector<Answer> known = answers();
    struct Case {
        const char* name;
        const char* key_text;  // the default key file's content, nullptr for none
        unsigned mode;
        bool by_xdg;        // the file under XDG_CONFIG_HOME rather than ~/.config
        bool key_variable;  // ZEL_KEY set as well (to the right key)
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"no key anywhere", nullptr, 0, false, false, 4, "no key: set ZEL_KEY or ZEL_KEY_FILE, or put the key"},
        {"the default file", "0011223344556677\n", 0600, false, false, 0, ""},
        {"under XDG_CONFIG_HOME", "0011223344556677", 0400, true, false, 0, ""},
        {"readable by the group", "0011223344556677\n", 0640, false, false, 4, "others may read the key file"},
        {"readable by others", "0011223344556677\n", 0604, false, false, 4, "others may read the key file"},
        {"malformed", "00112233\n", 0600, false, false, 4, "the key is not 16 hexadecimal digits"},
        {"ZEL_KEY wins over the file", OTHER_HEX, 0644, false, true, 0, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string config = c.by_xdg ? dir / "xdg" : dir / "home/.config";
        mkdir((dir / "home").c_str(), 0700);
        mkdir(config.c_str(), 0700);
        mkdir((config + "/zel").c_str(), 0700);
        if (c.key_text != nullptr) {
            write_file(config + "/zel/key", c.key_text);
            chmod((config + "/zel/key").c_str(), c.mode);
        }
        write_file(dir / "f", known[0].plain);
        std::map<std::string, std::string> env = {{"HOME", dir / "home"}};
        if (c.by_xdg) env["XDG_CONFIG_HOME"] = dir / "xdg";
        if (c.key_variable) env["ZEL_KEY"] = KEY_HEX;
        const ChildResult run = zelkit({"f"}, dir.path(), env);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
        EXPECT_TRUE(contains(run.err, c.message)) << c.name << ": " << run.err;
        if (c.status == 0) {
            EXPECT_EQ(read_file(dir / "f.zel"), known[0].coded) << c.name;
        } else {
            EXPECT_FALSE(read_file(dir / "f.zel").has_value()) << c.name;
        }
        // The key file is read, never made.
        if (c.key_text == nullptr) {
            EXPECT_FALSE(read_file(config + "/zel/key").has_value()) << c.name;
        }
    }
}

TEST(ZelkitDrop, AFolderThatCannotBeWrittenIsReportedAndTheRestDone) {
    const std::vector<Answer> known = answers();
    TempDir dir;
    // As root every folder can be written: the run is then made as nobody.
    std::vector<std::string> prefix;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root, and no setpriv to run as nobody";
        // The emulator would be handed setpriv, a program of this machine, not zelkit.
        if (test::running_under_emulator())
            GTEST_SKIP() << "running as root under an emulator: setpriv cannot go first";
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ZELKIT_BINARY};
    }
    chmod(dir.path().c_str(), 0755);
    mkdir((dir / "open").c_str(), 0777);
    mkdir((dir / "locked").c_str(), 0755);
    write_file(dir / "open/a", known[0].plain);
    write_file(dir / "locked/b", known[1].plain);
    chmod((dir / "open").c_str(), 0777);
    chmod((dir / "open/a").c_str(), 0644);
    chmod((dir / "locked/b").c_str(), 0644);
    chmod((dir / "locked").c_str(), 0555);
    ChildSpec spec;
    spec.binary = prefix.empty() ? ZELKIT_BINARY : prefix.front();
    spec.args.assign(prefix.begin() + (prefix.empty() ? 0 : 1), prefix.end());
    for (const char* path : {"open/a", "locked/b", "locked"}) spec.args.emplace_back(dir / path);
    spec.dir = dir.path();
    spec.env = {{"ZEL_KEY", KEY_HEX}};
    spec.stdin_file = "/dev/null";
    const ChildResult run = test::run_zel(spec);
    EXPECT_EQ(run.status, 6) << run.err;
    EXPECT_EQ(read_file(dir / "open/a.zel"), known[0].coded);
    EXPECT_FALSE(read_file(dir / "locked/b.zel").has_value());
    EXPECT_TRUE(contains(run.err, dir / "locked/b")) << run.err;
    EXPECT_TRUE(contains(run.err, dir / "locked.zel: cannot make the folder")) << run.err;
    EXPECT_FALSE(read_file(dir / "locked.zel").has_value());
}

TEST(ZelkitDrop, WaitsForAKeyOnlyWhenTheConsoleIsItsAlone) {
    const std::vector<Answer> known = answers();
    struct Case {
        const char* console;  // ZELKIT_CONSOLE, "" for the system's own answer
        bool waits;
    };
    // Here the system's own answer is always "no console": a terminal outlives its
    // program. tests/windows/drop_cases.sh takes the rule to Windows.
    for (const Case& c : {Case{"alone", true}, Case{"shared", false}, Case{"", false}}) {
        TempDir dir;
        write_file(dir / "f", known[0].plain);
        std::map<std::string, std::string> env = {{"ZEL_KEY", KEY_HEX}};
        if (*c.console != '\0') env["ZELKIT_CONSOLE"] = c.console;
        const ChildResult run = zelkit({"f"}, dir.path(), env);
        EXPECT_EQ(run.status, 0) << c.console << ": " << run.err;
        EXPECT_EQ(contains(run.err, "zelkit: press a key to close this window\n"), c.waits)
            << c.console << ": " << run.err;
        // Also when the key is missing: the message must stay readable.
        const ChildResult no_key = zelkit({"f"}, dir.path(), {{"ZELKIT_CONSOLE", c.console}});
        EXPECT_EQ(no_key.status, 4) << c.console;
        EXPECT_EQ(contains(no_key.err, "press a key"), c.waits) << c.console << ": " << no_key.err;
    }
}

}  // namespace
}  // namespace zel
