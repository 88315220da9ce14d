// The zelkit program as a user runs it: trees mirrored with their names and modes,
// what is left out and why, the statuses, lists of files, rekey and check, cat and
// standard input, the progress line, and a key never shown.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"
#include "tests/zelkit_run.h"

namespace zel {
namespace {

using test::ChildResult;
using test::ChildSpec;
using test::encoded;
using test::KEY;
using test::KEY_HEX;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::zelkit;
using test::zelkit_spec;

// The second key, byte for byte the hex text that the rekey test writes to new.key and to its list
// of keys; all three must change together.
const std::uint8_t OTHER[8] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0xf1};

// A small tree with what trees hold: nested folders, an empty file, names with blanks
// and non-ASCII letters, a read-only file, a link and a FIFO.
struct Tree {
    // Regular files alone: the link and the FIFO exist on disk but are not listed here.
    std::vector<std::pair<std::string, std::string>> files;  // path below src, content
};

Tree make_tree(const TempDir& dir) {
    Tree t;
    for (const char* folder : {"src", "src/a", "src/a/deep er", "src/b"}) mkdir((dir / folder).c_str(), 0777);
    // top stays last: the check of the followed link takes files.back() as the content the link
    // leads to.
    t.files = {{"a/one", "first file"},
               {"a/deep er/r\xc3\xa9sum\xc3\xa9 2.txt", std::string(70000, 'x')},
               {"b/empty", ""},
               {"b/seven", "1234567"},
               {"top", test::as_string(test::random_bytes(300001, 7))}};
    for (const auto& [path, content] : t.files) write_file(dir / ("src/" + path), content);
    // The mode is set after the content is written, and by chmod, which the umask does not touch,
    // so exactly 0444 can be expected of the output.
    chmod((dir / "src/b/seven").c_str(), 0444);
    // A relative target is resolved from the link's own folder, so ../top in src/b means src/top.
    symlink("../top", (dir / "src/b/link").c_str());
    mkfifo((dir / "src/b/fifo").c_str(), 0666);
    return t;
}

TEST(Zelkit, TreeEncodedMirroredWithSuffixModesAndReportsAndDecodedBack) {
    TempDir dir;
    const Tree tree = make_tree(dir);
    const ChildResult enc = zelkit({"encode", "src", "-o", "enc", "--suffix", ".zel", "-j", "3"}, dir.path());
    EXPECT_EQ(enc.status, 0) << enc.err;
    for (const auto& [path, content] : tree.files)
        EXPECT_EQ(read_file(dir / ("enc/" + path + ".zel")), encoded(KEY, content)) << path;
    EXPECT_NE(enc.err.find("src/b/link: a symbolic link, not followed"), std::string::npos) << enc.err;
    EXPECT_NE(enc.err.find("src/b/fifo: not a regular file"), std::string::npos) << enc.err;
    // The five entries of tree.files are done; the link and the FIFO are the two left out.
    // Encoding still ends with 0, while verify below ends with 6 for the same two.
    EXPECT_NE(enc.err.find("5 done, 0 skipped, 0 failed, 2 left out"), std::string::npos) << enc.err;
    EXPECT_FALSE(read_file(dir / "enc/b/link.zel").has_value());
    EXPECT_EQ(enc.out, "");
    // Standard error is no terminal: no progress line.
    EXPECT_EQ(enc.err.find('\r'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((dir / "enc/b/seven.zel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    ASSERT_EQ(stat((dir / "enc/a/one.zel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    const ChildResult dec = zelkit({"decode", "enc", "-o", "dec", "--suffix", ".zel"}, dir.path());
    EXPECT_EQ(dec.status, 0) << dec.err;
    for (const auto& [path, content] : tree.files) EXPECT_EQ(read_file(dir / ("dec/" + path)), content) << path;
    // The encoding's own journal is not taken for a file to decode.
    EXPECT_EQ(dec.err.find("zelkit-journal"), std::string::npos) << dec.err;

    // src/a holds two regular files and nothing else, so nothing is left out and verify can end
    // with 0. The suffix pairs src/a/one with enc/a/one.zel.
    const ChildResult verified = zelkit({"verify", "src/a", "enc/a", "--suffix", ".zel"}, dir.path());
    EXPECT_EQ(verified.status, 0) << verified.err;
    // The link and the FIFO were not compared: no success for the whole tree.
    const ChildResult left_out = zelkit({"verify", "src", "enc", "--suffix", ".zel"}, dir.path());
    EXPECT_EQ(left_out.status, 6) << left_out.err;
    EXPECT_NE(left_out.err.find("5 done, 0 skipped, 0 failed, 2 left out"), std::string::npos) << left_out.err;
    // The replacement encodes 10 bytes like the right one, with just the last letter changed, so
    // the length gives nothing away. --quiet must not silence the difference.
    write_file(dir / "enc/a/one.zel", encoded(KEY, "first filE"));
    const ChildResult differs = zelkit({"verify", "src", "enc", "--suffix", ".zel", "--quiet"}, dir.path());
    EXPECT_EQ(differs.status, 6);
    EXPECT_NE(differs.err.find("src/a/one: differs from enc/a/one.zel"), std::string::npos) << differs.err;

    // Followed, the link is a file like the others.
    const ChildResult followed = zelkit({"encode", "src/b", "-o", "fol", "--follow"}, dir.path());
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_EQ(read_file(dir / "fol/link"), encoded(KEY, tree.files.back().second));
    // The key is never shown.
    for (const ChildResult* r : {&enc, &dec, &verified, &differs, &followed}) {
        EXPECT_EQ(r->err.find(KEY_HEX), std::string::npos);
        EXPECT_EQ(r->out.find(KEY_HEX), std::string::npos);
    }
}

// Links followed never lead the walk into DST, whether to a folder above it or into
// it: the batch's own outputs, or a user's files there, are no sources.
TEST(Zelkit, FollowedLinksNeverLeadIntoTheDestination) {
    // The program runs in p, where src and out are siblings. up leads to p itself, which offers
    // the destination as src/up/out and the source once more as src/up/src; in leads straight into
    // the destination.
    TempDir dir;
    for (const char* folder : {"p", "p/src", "p/out", "p/out/sub"}) mkdir((dir / folder).c_str(), 0777);
    write_file(dir / "p/src/a", "first file");
    write_file(dir / "p/out/x", "a file of the user's");
    write_file(dir / "p/out/sub/y", "another");
    symlink("..", (dir / "p/src/up").c_str());
    symlink("../out/sub", (dir / "p/src/in").c_str());
    const ChildResult run = zelkit({"encode", "src", "-o", "out", "--follow"}, dir / "p");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(dir / "p/out/a"), encoded(KEY, "first file"));
    EXPECT_FALSE(std::filesystem::exists(dir / "p/out/up")) << run.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "p/out/in")) << run.err;
    EXPECT_EQ(read_file(dir / "p/out/x"), "a file of the user's");
    EXPECT_NE(run.err.find("src/up/out: the destination, not walked"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("src/in: the destination, not walked"), std::string::npos) << run.err;
    // Only src/a counts as done: encoding it a second time by way of src/up/src would raise the
    // count.
    EXPECT_NE(run.err.find("1 done, 0 skipped, 0 failed, 2 left out"), std::string::npos) << run.err;
}

// One command line, run in a fresh folder, and what it must leave behind. Any other text in holds
// is the file's literal content, as with "not ours".
struct StatusCase {
    const char* name;
    std::vector<std::string> args;
    bool with_key;
    int status;
    const char* message;  // in standard error
    const char* file;     // a file to look at afterwards, with what it must hold
    const char* holds;    // "" nothing: absent; "plain": the encoding of the source
};

TEST(Zelkit, Statuses) {
    // The statuses fall into groups: 7 for a faulty command line, 4 for a missing key, 1 for a
    // batch that cannot begin, 6 when a file fails though the batch ran. In the journal row src/f
    // is a regular file, so src/f/j cannot be opened below it.
    const std::vector<StatusCase> cases = {
        {"no command", {}, true, 0, "", "x/f", ""},
        {"unknown command", {"squash", "src", "-o", "x"}, true, 7, "unknown command", "x/f", ""},
        {"unknown option", {"encode", "src", "-o", "x", "--fast"}, true, 7, "unknown option '--fast'", "x/f", ""},
        {"no destination", {"encode", "src"}, true, 7, "-o DST is needed", "x/f", ""},
        {"no source", {"encode", "-o", "x"}, true, 7, "no source", "x/f", ""},
        {"-j zero", {"encode", "src", "-o", "x", "-j0"}, true, 7, "-j needs", "x/f", ""},
        {"no key", {"encode", "src", "-o", "x"}, false, 4, "no key", "x/f", ""},
        {"rekey without a new key", {"rekey", "src", "-o", "x"}, true, 7, "--to-key-file", "x/f", ""},
        {"destination inside the source",
         {"encode", "src", "-o", "src/inner/out"},
         true,
         1,
         "lies inside src",
         "src/inner/out/f",
         ""},
        {"a missing source, the rest done",
         {"encode", "missing", "src/f", "-o", "out"},
         true,
         6,
         "missing: cannot open",
         "out/f",
         "plain"},
        {"an output that exists",
         {"encode", "src/f", "-o", "taken"},
         true,
         6,
         "src/f: the output exists",
         "taken/f",
         "not ours"},
        {"an output that exists, forced",
         {"encode", "src/f", "-o", "taken", "--force"},
         true,
         0,
         "",
         "taken/f",
         "plain"},
        {"decoding what is no encoding",
         {"decode", "src/f", "-o", "out"},
         true,
         6,
         "not a well-formed encoding",
         "out/f",
         ""},
        {"a journal that cannot be opened",
         {"encode", "src/f", "-o", "out", "--journal", "src/f/j"},
         true,
         1,
         "journal",
         "out/f",
         ""},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, since a run that leaves out/f behind would make a later
        // one find its output taken.
        TempDir dir;
        mkdir((dir / "src").c_str(), 0777);
        write_file(dir / "src/f", "plain");
        mkdir((dir / "taken").c_str(), 0777);
        write_file(dir / "taken/f", "not ours");
        std::map<std::string, std::string> env;
        if (c.with_key) env["ZEL_KEY"] = KEY_HEX;
        const ChildResult r = zelkit(c.args, dir.path(), env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Usage is looked for in standard error after status 7 and in standard output when no
        // arguments were given. For other cases the sought text itself is put in, so the check
        // below passes.
        const std::string usage_in = c.status == 7 ? r.err : c.args.empty() ? r.out : "usage: zelkit";
        EXPECT_NE(usage_in.find("usage: zelkit"), std::string::npos);
        const std::optional<std::string> left = read_file(dir / c.file);
        if (std::string(c.holds).empty()) {
            EXPECT_FALSE(left.has_value());
        } else {
            // src/f holds the word plain, so its encoding is computed here. "not ours" is compared
            // as it stands, which shows that the refused run left taken/f alone.
            EXPECT_EQ(left, std::string(c.holds) == "plain" ? encoded(KEY, "plain") : c.holds);
        }
    }
}

// A kernel that cannot run is refused before any file is touched, by every command
// that runs the cipher, as zel refuses it.
TEST(Zelkit, AKernelThatCannotRunIsAKeySettingFault) {
    // Each run is given a key, so that status 4 cannot come from a missing one. src/f is no
    // well-formed encoding, which would fail check and cat too; 4 shows that the kernel setting is
    // judged first.
    const std::vector<std::vector<std::string>> commands = {
        {"encode", "src", "-o", "out"}, {"check", "src/f"}, {"cat", "src/f"}, {"verify", "src/f", "src/f"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        TempDir dir;
        mkdir((dir / "src").c_str(), 0777);
        write_file(dir / "src/f", "plain");
        const ChildResult r = zelkit(args, dir.path(), {{"ZEL_KEY", KEY_HEX}, {"ZEL_KERNEL", "sse9"}});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("ZEL_KERNEL"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(read_file(dir / "out/f").has_value());
    }
}

TEST(Zelkit, FilesFromListsKeepTheirPathsAndRefuseClimbingOut) {
    TempDir dir;
    mkdir((dir / "in").c_str(), 0777);
    mkdir((dir / "in/x").c_str(), 0777);
    write_file(dir / "in/x/a b", "a");
    write_file(dir / "in/c", "c");
    // The length 27 is passed because the text holds NULs, and a plain C string would end at the
    // first: 9 bytes for in/x/a b, 7 for ./in/c and 11 for in/../in/c, each with its NUL.
    write_file(dir / "list0", std::string("in/x/a b\0./in/c\0in/../in/c\0", 27));
    const ChildResult nul = zelkit({"encode", "--files-from", "list0", "-0", "-o", "out"}, dir.path());
    EXPECT_EQ(nul.status, 6) << nul.err;
    EXPECT_EQ(read_file(dir / "out/in/x/a b"), encoded(KEY, "a"));
    // The leading ./ is dropped from the output's path. The third entry leads to this same file,
    // yet is refused for its path, which makes the status 6 while the others are done.
    EXPECT_EQ(read_file(dir / "out/in/c"), encoded(KEY, "c"));
    EXPECT_NE(nul.err.find("in/../in/c: climbs out"), std::string::npos) << nul.err;
    // One line ends with CR LF and the other with LF; the CR must not become part of the name,
    // while the blank inside it must stay.
    write_file(dir / "list", "in/x/a b\r\nin/c\n");
    const ChildResult lines = zelkit({"encode", "--files-from", "list", "-o", "out2", "--suffix", ".z"}, dir.path());
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_EQ(read_file(dir / "out2/in/x/a b.z"), encoded(KEY, "a"));
    EXPECT_EQ(zelkit({"encode", "--files-from", "nothing", "-o", "out3"}, dir.path()).status, 1);
}

// Several sources into one DST: an output that an earlier source's file has is
// refused for the later file, whichever folder it lies in, and a resume of them all
// passes over what is done in each.
TEST(Zelkit, SeveralSourcesIntoOneDestinationAndTheirResume) {
    TempDir dir;
    for (const char* folder : {"one", "one/in", "two", "two/in"}) mkdir((dir / folder).c_str(), 0777);
    // Each file holds its own path, so the content of an output tells which source it came from.
    for (const char* file : {"one/same", "one/in/deep", "one/only", "two/same", "two/in/deep", "two/other"})
        write_file(dir / file, file);
    write_file(dir / "loose", "loose");
    const std::vector<std::string> args = {"encode", "one", "two", "loose", "-o", "dst", "-j", "3", "--journal", "j"};
    const ChildResult first = zelkit(args, dir.path());
    EXPECT_EQ(first.status, 6) << first.err;
    EXPECT_NE(first.err.find("two/same: another source has the same output"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("two/in/deep: another source has the same output"), std::string::npos) << first.err;
    // Seven files in all: three from one, three from two, and loose. two/same and two/in/deep find
    // their outputs claimed, which leaves 5 done and 2 failed.
    EXPECT_NE(first.err.find("5 done, 0 skipped, 2 failed"), std::string::npos) << first.err;
    EXPECT_EQ(read_file(dir / "dst/same"), encoded(KEY, "one/same"));
    EXPECT_EQ(read_file(dir / "dst/in/deep"), encoded(KEY, "one/in/deep"));
    EXPECT_EQ(read_file(dir / "dst/other"), encoded(KEY, "two/other"));
    EXPECT_EQ(read_file(dir / "dst/loose"), encoded(KEY, "loose"));
    write_file(dir / "two/other", "changed since");
    std::vector<std::string> resume = args;
    resume.push_back("--resume");
    const ChildResult again = zelkit(resume, dir.path());
    EXPECT_EQ(again.status, 6) << again.err;
    // Of the 5 done before, two/other has changed and is encoded again over its old output; the
    // other 4 are skipped. The two clashes fail again, as in the first run.
    EXPECT_NE(again.err.find("1 done, 4 skipped, 2 failed"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(dir / "dst/other"), encoded(KEY, "changed since"));
    EXPECT_EQ(read_file(dir / "dst/same"), encoded(KEY, "one/same"));
}

TEST(Zelkit, ListFromStandardInputAndFailFast) {
    TempDir dir;
    mkdir((dir / "in").c_str(), 0777);
    for (int i = 0; i < 6; ++i) write_file(dir / ("in/f" + std::to_string(i)), "file " + std::to_string(i));
    // The missing file is second of seven, so f5 at the end is encoded only if the batch goes on
    // after a failure.
    write_file(dir / "list", "in/f0\nin/missing\nin/f1\nin/f2\nin/f3\nin/f4\nin/f5\n");
    ChildSpec spec = zelkit_spec({"encode", "--files-from", "-", "-o", "out", "-j", "1"}, dir.path());
    spec.stdin_file = dir / "list";
    const ChildResult listed = test::run_zel(spec);
    EXPECT_EQ(listed.status, 6) << listed.err;
    EXPECT_NE(listed.err.find("in/missing: cannot open"), std::string::npos) << listed.err;
    EXPECT_EQ(read_file(dir / "out/in/f5"), encoded(KEY, "file 5"));
    // A failure of the batch itself (an output in the way) with --fail-fast: the files
    // after it are not started.
    spec.stdin_file.clear();
    // One thread keeps the counts exact: f0 fails first, and f1, f2 and f3 are the 3 not started.
    // With more threads some of them could already be running.
    spec.args = {"encode", "in/f0", "in/f1", "in/f2", "in/f3", "-o", "ff2", "-j", "1", "--fail-fast"};
    mkdir((dir / "ff2").c_str(), 0777);
    write_file(dir / "ff2/f0", "in the way");
    const ChildResult fast = test::run_zel(spec);
    EXPECT_EQ(fast.status, 6) << fast.err;
    EXPECT_NE(fast.err.find("0 done, 0 skipped, 1 failed, 0 left out, 3 not started"), std::string::npos) << fast.err;
    EXPECT_EQ(read_file(dir / "ff2/f0"), "in the way");
    EXPECT_FALSE(read_file(dir / "ff2/f3").has_value());
    // A failure found before the work, a source named that is not there: with
    // --fail-fast no file is started, and a resume without it does them.
    spec.args = {"encode", "in/f0", "in/missing", "in/f1", "-o", "ff3", "-j", "1", "--fail-fast"};
    // in/missing stands after in/f0, yet f0 is among the 2 not started, because the missing source
    // is found before the first file is encoded.
    const ChildResult planned = test::run_zel(spec);
    EXPECT_EQ(planned.status, 6) << planned.err;
    EXPECT_NE(planned.err.find("0 done, 0 skipped, 1 failed, 0 left out, 2 not started"), std::string::npos)
        << planned.err;
    EXPECT_FALSE(read_file(dir / "ff3/f0").has_value());
    spec.args = {"encode", "in/f0", "in/missing", "in/f1", "-o", "ff3", "-j", "1", "--resume"};
    const ChildResult resumed = test::run_zel(spec);
    EXPECT_NE(resumed.err.find("2 done, 0 skipped, 1 failed"), std::string::npos) << resumed.err;
    EXPECT_EQ(read_file(dir / "ff3/f1"), encoded(KEY, "file 1"));
}

TEST(Zelkit, RekeyAndCheckSortFilesToTheirKeys) {
    TempDir dir;
    mkdir((dir / "enc").c_str(), 0777);
    // Paddings of 8, 3 and 1 bytes.
    write_file(dir / "enc/p8", encoded(KEY, std::string(16, 'p')));
    write_file(dir / "enc/p3", encoded(KEY, "twelve bytes"));
    // Seven bytes leave a single byte of padding, which is little to tell a key by; check says
    // "probably" for this file below.
    write_file(dir / "enc/p1", encoded(KEY, "seven b"));
    write_file(dir / "new.key", "fedcba98765432f1\n");
    // The old key comes from the default environment, the new one from the file. Outputs equal to
    // a direct encoding under OTHER show that the content survived the change of key.
    const ChildResult rekey = zelkit({"rekey", "enc", "-o", "re", "--to-key-file", "new.key"}, dir.path());
    EXPECT_EQ(rekey.status, 0) << rekey.err;
    EXPECT_EQ(read_file(dir / "re/p3"), encoded(OTHER, "twelve bytes"));
    EXPECT_EQ(read_file(dir / "re/p1"), encoded(OTHER, "seven b"));
    // The journal's own lines never hold a key or plain bytes.
    EXPECT_EQ(read_file(dir / "re/.zelkit-journal").value_or("").find("twelve"), std::string::npos);

    write_file(dir / "keys", "ffffffffffffffff\n\n" + std::string(KEY_HEX) + "\nfedcba98765432f1\n");
    write_file(dir / "mixed", encoded(OTHER, "0123456789"));
    const ChildResult sorted = zelkit({"check", "enc", "mixed", "--keys", "keys"}, dir.path(), {});
    EXPECT_EQ(sorted.status, 0) << sorted.err;
    EXPECT_NE(sorted.out.find("enc/p8: key on line 3\n"), std::string::npos) << sorted.out;
    EXPECT_NE(sorted.out.find("enc/p1: probably key on line 3\n"), std::string::npos) << sorted.out;
    EXPECT_NE(sorted.out.find("mixed: key on line 4\n"), std::string::npos) << sorted.out;
    EXPECT_EQ(sorted.out.find(KEY_HEX), std::string::npos);
    // The key is now KEY from the default environment, so mixed, made under OTHER, must not fit
    // while enc/p8 does; one misfit makes the status 6.
    const ChildResult wrong = zelkit({"check", "mixed", "enc/p8"}, dir.path());
    EXPECT_EQ(wrong.status, 6);
    EXPECT_NE(wrong.out.find("mixed: the key does not fit\n"), std::string::npos) << wrong.out;
    EXPECT_NE(wrong.out.find("enc/p8: the key fits\n"), std::string::npos) << wrong.out;
    write_file(dir / "short", "abc");
    // With no key at all, check judges the shape alone and can still tell the plain length.
    const ChildResult shape = zelkit({"check", "enc/p3", "short"}, dir.path(), {});
    EXPECT_EQ(shape.status, 6);
    EXPECT_NE(shape.out.find("enc/p3: well formed, 12 plain bytes\n"), std::string::npos) << shape.out;
    EXPECT_NE(shape.out.find("short: not a well-formed encoding\n"), std::string::npos) << shape.out;
    // Four hex digits are too few for the 16 of a key, and a bad list gives the same status as a
    // missing key.
    write_file(dir / "badkeys", "0011\n");
    EXPECT_EQ(zelkit({"check", "enc", "--keys", "badkeys"}, dir.path(), {}).status, 4);
}

TEST(Zelkit, CatAndStandardInput) {
    TempDir dir;
    write_file(dir / "a.zel", encoded(KEY, "first "));
    write_file(dir / "b.zel", encoded(KEY, std::string(100000, 'b')));
    write_file(dir / "bad.zel", "0123456789abcdef0");
    const ChildResult cat = zelkit({"cat", "a.zel", "b.zel"}, dir.path());
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_EQ(cat.out, "first " + std::string(100000, 'b'));
    // cat stops at the first bad file, where a batch would go on: a.zel is already written, and
    // b.zel must not follow it, or the output would have a gap.
    const ChildResult bad = zelkit({"cat", "a.zel", "bad.zel", "b.zel"}, dir.path());
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "first ");

    const std::string plain = test::as_string(test::random_bytes(123457, 3));
    write_file(dir / "plain", plain);
    // sub is not made by the test, so the program has to create it.
    ChildSpec spec = zelkit_spec({"encode", "-", "-o", "sub/from-stdin.zel"}, dir.path());
    spec.stdin_file = dir / "plain";
    EXPECT_EQ(test::run_zel(spec).status, 0);
    EXPECT_EQ(read_file(dir / "sub/from-stdin.zel"), encoded(KEY, plain));
    EXPECT_EQ(test::run_zel(spec).status, 1) << "an output that exists";
    // Without -o the encoding goes to standard output and the input's length must be given. The
    // right length ends with 0, 5 for an input of 123457 bytes with 3, and none at all with 7.
    spec.args = {"encode", "-", "--size", std::to_string(plain.size())};
    const ChildResult piped = test::run_zel(spec);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, encoded(KEY, plain));
    spec.args = {"encode", "-", "--size", "5"};
    EXPECT_EQ(test::run_zel(spec).status, 3);
    spec.args = {"encode", "-"};
    EXPECT_EQ(test::run_zel(spec).status, 7);
}

// Open files stay within the process's limit, whatever the tree and the thread count:
// fewer outputs wait for their group's sync, fewer threads run.
TEST(Zelkit, ATightLimitOnOpenFilesStillDoesEveryFile) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0777);
    // Length and letter both vary with i, so outputs swapped with each other would show: f37 holds
    // 137 bytes of the letter l, as 37 % 26 is 11.
    for (int i = 0; i < 300; ++i)
        write_file(dir / ("src/f" + std::to_string(i)), std::string(100 + i, char('a' + i % 26)));
    ChildSpec spec = zelkit_spec({"encode", "src", "-o", "out", "-j", "8"}, dir.path());
    // 40 descriptors for 300 files and 8 threads: holding every output open until the end would
    // run out long before.
    spec.open_files_limit = 40;
    const ChildResult r = test::run_zel(spec);
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 300; i += 37)
        EXPECT_EQ(read_file(dir / ("out/f" + std::to_string(i))),
                  encoded(KEY, std::string(100 + i, char('a' + i % 26))));
}

TEST(Zelkit, ProgressWhenAskedAndKeyFile) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0777);
    for (int i = 0; i < 20; ++i) write_file(dir / ("src/f" + std::to_string(i)), std::string(5000, char('a' + i)));
    // The key file ends with CR LF, which must not count as part of the key; the empty environment
    // below leaves the file to supply it.
    write_file(dir / "key", std::string(KEY_HEX) + "\r\n");
    const ChildResult shown = zelkit({"encode", "src", "-o", "out", "--progress", "--key-file", "key"}, dir.path(), {});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find("\r20/20 files, "), std::string::npos) << shown.err;
    EXPECT_EQ(read_file(dir / "out/f3"), encoded(KEY, std::string(5000, 'd')));
    const ChildResult quiet = zelkit({"encode", "src", "-o", "out", "--quiet", "--resume"}, dir.path());
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(zelkit({"encode", "src", "-o", "o2", "--progress", "--quiet"}, dir.path()).status, 7);
}

// The line shows the batch's counts through to the last one, with one thread (the
// streamed pieces) and with two (the chunk passes). Which lines are drawn when is the
// clock's business, checked against a clock the test moves (zelkit_progress_test.cpp);
// that the counts move within a file is the batch's (batch_test.cpp).
TEST(Zelkit, ProgressEndsOnTheWholeCounts) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0777);
    test::make_sparse_file(dir / "src/big", std::uint64_t(192) << 20);
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(std::string("-j ") + threads);
        // Each thread count gets its own folder, because an output that exists would be refused.
        const std::string out = std::string("out") + threads;
        const ChildResult r = zelkit({"encode", "src", "-o", out, "--progress", "-j", threads}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        // Cuts standard error at each CR and ends a piece at the next CR or escape. A CR followed
        // at once by the escape that clears the line gives an empty piece, which is dropped, so
        // lines.back() is the last line with text.
        for (std::size_t at = r.err.find('\r'); at != std::string::npos; at = r.err.find('\r', at + 1)) {
            const std::size_t end = r.err.find_first_of("\r\x1b", at + 1);
            const std::string line = r.err.substr(at + 1, end == std::string::npos ? end : end - at - 1);
            if (!line.empty()) lines.push_back(line);
        }
        ASSERT_FALSE(lines.empty()) << r.err;
        // rfind with position 0 tests for a prefix; the rate and the time left that follow depend
        // on the machine.
        EXPECT_EQ(lines.back().rfind("1/1 files, 192.0 MiB of 192.0 MiB, ", 0), 0u) << lines.back();
        // The encoding is 12 bytes longer than the file: 201326592 plain bytes become 201326604.
        EXPECT_EQ(test::file_size(dir / (out + "/big")), (std::uint64_t(192) << 20) + 4 + 8);
    }
}

}  // namespace
}  // namespace zel
