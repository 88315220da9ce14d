// The program as a user runs it: a table of command lines, each with its environment
// and files before, and the status, standard output and files after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>

#include "cipher/block_cipher.h"
#include "cli/run.h"
#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel {
namespace {

using Env = std::map<std::string, std::string>;

// A file's content in the table, produced when the case runs: the samples come from
// the known-answer files, which are read inside the tests, never while they are listed.
struct Content {
    // Called each time the content is needed, so building a case reads no file. The checks after a
    // run call it again rather than keep the text.
    std::function<std::string()> make;
    Content(std::string text) : make([text] { return text; }) {}
    // Needed for expressions such as ONE.coded + "x": a literal may take only one user-defined
    // conversion on its way to Content, and going through std::string would make two.
    Content(const char* text) : Content(std::string(text)) {}
    explicit Content(std::function<std::string()> f) : make(std::move(f)) {}
};
using Files = std::vector<std::pair<std::string, std::optional<Content>>>;  // nullopt: absent

const std::string KEY_HEX = "0011223344556677";
// Objects at namespace scope in one source file are initialised from top to bottom, so KEY_HEX has
// to stay above KEY and above the samples that use it.
const Env KEY = {{"ZEL_KEY", KEY_HEX}};
// Each text is five characters wide, and the five backspaces bring the cursor back to its start. A
// body of one block gives the opening 0%, a single update that still reads 0%, and the finish. An
// empty plain file is encoded to one block as well and prints the same.
const std::string ONE_BLOCK_PROGRESS = "   0%\b\b\b\b\b   0%\b\b\b\b\b 100%\n";

// A plain file of the known answers and its encoding.
struct Sample {
    Content plain, coded;
};
// The key and the plain bytes are matched as text, so they must be spelled as in the file, in
// lower case too; an empty plain file is written "-". A pair that is not found fails the running
// test and yields empty content, so the case still runs to its end.
std::string known_file(const std::string& key_hex, const std::string& plain_hex, bool coded) {
    for (const auto& f : test::vector_lines("files.txt"))
        if (f[0] == key_hex && f[1] == plain_hex) return test::as_string(test::hex_bytes(f[coded ? 2 : 1]));
    ADD_FAILURE() << "no known answer for " << key_hex << " " << plain_hex;
    return {};
}
Sample sample(const std::string& key_hex, const std::string& plain_hex) {
    // [=] copies the strings that the reference parameters stand for. Capturing by reference would
    // leave the function pointing at arguments that are gone by the time a case calls it.
    return {Content(std::function<std::string()>([=] { return known_file(key_hex, plain_hex, false); })),
            Content(std::function<std::string()>([=] { return known_file(key_hex, plain_hex, true); }))};
}
const Sample ONE = sample(KEY_HEX, "a8");
const Sample EMPTY = sample(KEY_HEX, "-");

// Asking for more characters than there are gives the whole content, as substr clamps its length.
Content head(const Content& c, std::size_t n) {
    return Content(std::function<std::string()>([=] { return c.make().substr(0, n); }));
}
// Unlike head(), this throws when n is past the end of the content, because substr checks its
// start position.
Content from(const Content& c, std::size_t n) {
    return Content(std::function<std::string()>([=] { return c.make().substr(n); }));
}
// One operand that is already a Content is enough to pick this operator, as in le32(8) +
// from(ONE.coded, 4). Two plain strings are joined at once by the operator of std::string.
Content operator+(const Content& a, const Content& b) {
    return Content(std::function<std::string()>([=] { return a.make() + b.make(); }));
}

// Five folders of 67 characters each.
const std::string DEEP = [] {
    std::string path;
    // Each turn adds 68 characters with the slash, so the path comes to 340, while each folder
    // name stays well below the usual limit of 255 for a single name.
    for (char c = '1'; c <= '5'; ++c) path += "folder-" + std::string(59, '0') + c + "/";
    return path;
}();

// The lowest byte comes first, so 8 becomes 08 00 00 00. The braces build the string from four
// separate characters, which keeps the zero bytes that a C string would end at.
std::string le32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The rows fill this struct by position, so a new member belongs at the end with a default value,
// or each row has to change.
struct CliCase {
    // Only the pointer is kept. Literals last for the whole program, and kernel_case() has to
    // store the names it puts together.
    const char* name;
    std::vector<std::string> args;
    Env env;
    // Every entry here needs content: the test calls value(), which throws on nullopt. A file that
    // should be missing is simply not listed.
    Files before;
    // In the table, 0 stands for a finished run and also for usage or an unknown mode, 1 for an
    // input or output that cannot be used, 2 for an input refused by its kind or size, 3 for
    // output that fails during the pass, and 4 for a bad key or kernel setting.
    int status;
    std::optional<std::string> out;  // standard output, exactly; nullopt: not checked
    // Only the files listed are looked at. An empty string asks for a file of no bytes, and
    // nullopt asks for no file at all.
    Files after;
    // Runs once the files of before are written and ahead of the program, for links, folders and
    // sparse files that a name with content cannot express.
    std::function<void(const test::TempDir&)> setup = nullptr;
    // Gets the finished ChildSpec last, so it can change anything set from the row, such as where
    // standard output goes.
    std::function<void(test::ChildSpec&)> adjust = nullptr;
    // Runs at the very end, for properties of the result that comparing contents does not show.
    std::function<void(const test::TempDir&)> check = nullptr;
};

// The status a run with ZEL_KERNEL=name ends with on this CPU.
int kernel_status(const std::string& name) {
    const KernelList kernels = block_kernels();
    // A kernel that is listed but cannot run here and one that is not in the list at all give the
    // same status, 4.
    for (std::size_t i = 0; i < kernels.count; ++i)
        if (kernels.items[i]->name == name) return kernels.items[i]->runs_here() ? 0 : 4;
    return 4;
}

CliCase kernel_case(const std::string& name) {
    // The whole expectation follows from this: with 0 the run prints its progress and leaves the
    // encoded file, and with 4 it prints nothing and creates no output.
    const int status = kernel_status(name);
    static std::list<std::string> names;  // the case names outlive the table, and stay put
    // A std::list does not move its elements as it grows, so the pointers from c_str() stay valid.
    // In a vector, a short string kept inside the object itself would move when the storage grows.
    names.push_back("kernel " + name);
    return {names.back().c_str(),
            {"e", "in", "out"},
            {{"ZEL_KEY", KEY_HEX}, {"ZEL_KERNEL", name}},
            {{"in", ONE.plain}},
            status,
            status == 0 ? ONE_BLOCK_PROGRESS : "",
            {{"out", status == 0 ? std::optional(ONE.coded) : std::nullopt}}};
}

// A device of the test's own in its folder, the kernel's memory device MINOR (3 null,
// 7 always full), so that a run that wrongly replaces its output never touches the
// system's node.
template <unsigned MINOR>
void own_device(const test::TempDir& d) {
    const char* name = MINOR == 3 ? "null" : "full";
    if (mknod((d / name).c_str(), S_IFCHR | 0666, makedev(1, MINOR)) != 0)
        GTEST_SKIP() << "no device node of the test's own here: " << std::strerror(errno);
}

// Standard output by a link of the test's own, as /dev/stdout is one.
void own_stdout(const test::TempDir& d) { ASSERT_EQ(symlink("/proc/self/fd/1", (d / "stdout").c_str()), 0); }

// The table is laid out by hand, a case to a line where it fits.
// clang-format off
const std::vector<CliCase>& cases() {
    static const std::vector<CliCase> all = {
        // Usage and modes.
        {"no arguments", {}, KEY, {}, 0, USAGE_LINE, {}},
        {"one argument", {"e"}, KEY, {}, 0, USAGE_LINE, {}},
        {"two arguments", {"e", "in"}, KEY, {{"in", ONE.plain}}, 0, USAGE_LINE, {{"in", ONE.plain}}},
        {"unknown mode", {"x", "in", "out"}, KEY, {{"in", ONE.plain}}, 0, "", {{"out", std::nullopt}}},
        {"empty mode", {"", "in", "out"}, KEY, {{"in", ONE.plain}}, 0, "", {{"out", std::nullopt}}},
        {"capital E does nothing", {"E", "in", "out"}, KEY, {{"in", ONE.plain}}, 0, "", {{"out", std::nullopt}}},
        {"dash e does nothing", {"-e", "in", "out"}, KEY, {{"in", ONE.plain}}, 0, "", {{"out", std::nullopt}}},
        {"unknown mode needs no key", {"x", "in", "out"}, {}, {{"in", ONE.plain}}, 0, "", {{"out", std::nullopt}}},
        {"only the first character counts", {"encode", "in", "out"}, KEY, {{"in", ONE.plain}}, 0, ONE_BLOCK_PROGRESS,
         {{"out", ONE.coded}}},
        {"extra arguments are ignored", {"ex", "in", "out", "more", "args"}, KEY, {{"in", ONE.plain}}, 0,
         ONE_BLOCK_PROGRESS, {{"out", ONE.coded}, {"more", std::nullopt}}},
        {"decode", {"d", "in", "out"}, KEY, {{"in", ONE.coded}}, 0, ONE_BLOCK_PROGRESS, {{"out", ONE.plain}}},
        {"empty plain file", {"e", "in", "out"}, KEY, {{"in", ""}}, 0, ONE_BLOCK_PROGRESS, {{"out", EMPTY.coded}}},
        {"decode to an empty file", {"d", "in", "out"}, KEY, {{"in", EMPTY.coded}}, 0, ONE_BLOCK_PROGRESS,
         {{"out", ""}}},
        {"a longer output is replaced whole", {"e", "in", "out"}, KEY,
         {{"in", ONE.plain}, {"out", std::string(5000, 'x')}}, 0, ONE_BLOCK_PROGRESS, {{"out", ONE.coded}}},

        // The key setting.
        {"no key", {"e", "in", "out"}, {}, {{"in", ONE.plain}}, 4, "", {{"out", std::nullopt}}},
        {"empty key counts as unset", {"e", "in", "out"}, {{"ZEL_KEY", ""}}, {{"in", ONE.plain}}, 4, "",
         {{"out", std::nullopt}}},
        {"both key settings", {"e", "in", "out"}, {{"ZEL_KEY", KEY_HEX}, {"ZEL_KEY_FILE", "key"}},
         {{"in", ONE.plain}, {"key", KEY_HEX}}, 4, "", {{"out", std::nullopt}}},
        {"key of 15 digits", {"e", "in", "out"}, {{"ZEL_KEY", "001122334455667"}}, {{"in", ONE.plain}}, 4, "",
         {{"out", std::nullopt}}},
        {"key of 17 digits", {"e", "in", "out"}, {{"ZEL_KEY", "00112233445566778"}}, {{"in", ONE.plain}}, 4, "",
         {{"out", std::nullopt}}},
        {"key with a non-hex digit", {"e", "in", "out"}, {{"ZEL_KEY", "001122334455667g"}}, {{"in", ONE.plain}}, 4,
         "", {{"out", std::nullopt}}},
        {"key variable with a newline", {"e", "in", "out"}, {{"ZEL_KEY", KEY_HEX + "\n"}}, {{"in", ONE.plain}}, 4,
         "", {{"out", std::nullopt}}},
        {"key checked before the input is opened", {"e", "missing", "out"}, {}, {}, 4, "", {{"out", std::nullopt}}},
        {"upper-case key", {"e", "in", "out"}, {{"ZEL_KEY", "FEDCBA98765432F1"}},
         {{"in", sample("fedcba98765432f1", "81").plain}}, 0, ONE_BLOCK_PROGRESS,
         {{"out", sample("fedcba98765432f1", "81").coded}}},
        {"key file with a newline", {"e", "in", "out"}, {{"ZEL_KEY_FILE", "key"}},
         {{"in", ONE.plain}, {"key", KEY_HEX + "\n"}}, 0, ONE_BLOCK_PROGRESS, {{"out", ONE.coded}}},
        {"key file with CR LF and blanks", {"e", "in", "out"}, {{"ZEL_KEY_FILE", "key"}},
         {{"in", ONE.plain}, {"key", KEY_HEX + "  \r\n\n"}}, 0, ONE_BLOCK_PROGRESS, {{"out", ONE.coded}}},
        {"key file with more after the key", {"e", "in", "out"}, {{"ZEL_KEY_FILE", "key"}},
         {{"in", ONE.plain}, {"key", KEY_HEX + "\n00"}}, 4, "", {{"out", std::nullopt}}},
        {"empty key file", {"e", "in", "out"}, {{"ZEL_KEY_FILE", "key"}}, {{"in", ONE.plain}, {"key", ""}}, 4, "",
         {{"out", std::nullopt}}},
        {"missing key file", {"e", "in", "out"}, {{"ZEL_KEY_FILE", "nokey"}}, {{"in", ONE.plain}}, 4, "",
         {{"out", std::nullopt}}},

        // Opening the input and creating the output.
        {"missing input keeps the output", {"e", "missing", "out"}, KEY, {{"out", "keep"}}, 1, "",
         {{"out", "keep"}}},
        {"output in a missing folder", {"e", "in", "no/such/out"}, KEY, {{"in", ONE.plain}}, 1, "", {}},
        {"same name for both", {"e", "in", "in"}, KEY, {{"in", ONE.plain}}, 1, "", {{"in", ONE.plain}}},
        {"same file by another spelling", {"e", "in", "./in"}, KEY, {{"in", ONE.plain}}, 1, "",
         {{"in", ONE.plain}}},
        {"same file by a hard link", {"e", "in", "link"}, KEY, {{"in", ONE.plain}}, 1, "", {{"in", ONE.plain}},
         [](const test::TempDir& d) { ASSERT_EQ(link((d / "in").c_str(), (d / "link").c_str()), 0); }},
        {"same file by a symbolic link", {"e", "in", "sym"}, KEY, {{"in", ONE.plain}}, 1, "", {{"in", ONE.plain}},
         [](const test::TempDir& d) { ASSERT_EQ(symlink("in", (d / "sym").c_str()), 0); }},
        {"output is a folder", {"e", "in", "sub"}, KEY, {{"in", ONE.plain}}, 1, "", {},
         [](const test::TempDir& d) { ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0); }},
        {"input is a folder", {"e", "sub", "out"}, KEY, {}, 1, "", {{"out", std::nullopt}},
         [](const test::TempDir& d) { ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0); }},
        {"input is a FIFO", {"e", "fifo", "out"}, KEY, {}, 2, "", {{"out", std::nullopt}},
         [](const test::TempDir& d) { ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0); }},
        {"input is a device", {"e", "/dev/zero", "out"}, KEY, {}, 2, "", {{"out", std::nullopt}}},
        {"a wildcard is a name, not a pattern", {"e", "*.txt", "out"}, KEY, {{"in.txt", ONE.plain}}, 1, "",
         {{"out", std::nullopt}}},
        {"names beyond ASCII", {"e", "plain \u00fcn\u00ef\u20ac \U0001F600.txt", "coded \u2713.zel"}, KEY,
         {{"plain \u00fcn\u00ef\u20ac \U0001F600.txt", ONE.plain}}, 0, ONE_BLOCK_PROGRESS,
         {{"coded \u2713.zel", ONE.coded}}},
        {"a path longer than 260 characters", {"e", DEEP + "in", DEEP + "out"}, KEY, {}, 0, ONE_BLOCK_PROGRESS,
         {{DEEP + "out", ONE.coded}},
         [](const test::TempDir& d) {
             std::filesystem::create_directories(d / DEEP);
             test::write_file(d / (DEEP + "in"), ONE.plain.make());
         }},

        // The output is none of the files the run reads or writes beside it.
        {"output is standard output's file", {"e", "in", "out"}, KEY, {{"in", ONE.plain}}, 1, std::nullopt,
         {{"out", ""}}, nullptr, [](test::ChildSpec& s) { s.stdout_file = "out"; }},
        {"output /dev/stdout on a file", {"e", "in", "stdout"}, KEY, {{"in", ONE.plain}}, 1, std::nullopt,
         {{"progress", ""}}, own_stdout, [](test::ChildSpec& s) { s.stdout_file = "progress"; }},
        {"output /dev/stdout on a pipe", {"e", "in", "stdout"}, KEY, {{"in", ONE.plain}}, 1, "", {}, own_stdout},
        {"output is the key file", {"e", "in", "key"}, {{"ZEL_KEY_FILE", "key"}}, {{"in", ONE.plain}, {"key", KEY_HEX}},
         1, "", {{"key", KEY_HEX}}},
        {"output is the key file by a link", {"e", "in", "sym"}, {{"ZEL_KEY_FILE", "key"}},
         {{"in", ONE.plain}, {"key", KEY_HEX}}, 1, "", {{"key", KEY_HEX}},
         [](const test::TempDir& d) { ASSERT_EQ(symlink("key", (d / "sym").c_str()), 0); }},
        {"output /dev/null while standard output is too", {"e", "in", "null"}, KEY, {{"in", ONE.plain}}, 0,
         std::nullopt, {}, own_device<3>, [](test::ChildSpec& s) { s.stdout_file = "null"; }},

        // Input refused before the output is created.
        {"encoded file of 11 bytes", {"d", "in", "out"}, KEY, {{"in", head(ONE.coded, 11)}, {"out", "keep"}}, 2,
         "", {{"out", "keep"}}},
        {"encoded file truncated by one byte", {"d", "in", "out"}, KEY,
         {{"in", head(sample(KEY_HEX, "50ccb9a12699a8ce").coded, 19)}, {"out", "keep"}}, 2, "",
         {{"out", "keep"}}},
        {"encoded file one byte long", {"d", "in", "out"}, KEY, {{"in", ONE.coded + "x"}, {"out", "keep"}}, 2, "",
         {{"out", "keep"}}},
        {"plain_size one too large", {"d", "in", "out"}, KEY, {{"in", le32(8) + from(ONE.coded, 4)}, {"out", "keep"}},
         2, "", {{"out", "keep"}}},
        {"plain_size one too small", {"d", "in", "out"}, KEY,
         {{"in", le32(7) + std::string(16, 'z')}, {"out", "keep"}}, 2, "", {{"out", "keep"}}},
        {"plain file too large for the format", {"e", "big", "out"}, KEY, {}, 2, "", {{"out", std::nullopt}},
         [](const test::TempDir& d) { test::make_sparse_file(d / "big", 0xFFFFFFFFull - 7); }},
        // The limit keeps a run that wrongly goes ahead from writing 4 GiB.
        {"encoded body of 2^32 bytes", {"d", "big", "out"}, KEY, {}, 2, "", {{"out", std::nullopt}},
         [](const test::TempDir& d) {
             test::make_sparse_file(d / "big", 4 + (1ull << 32));
             const int fd = open((d / "big").c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, le32(0xFFFFFFF8u).data(), 4, 0), 4);
             close(fd);
         },
         [](test::ChildSpec& s) { s.file_size_limit = 65536; }},

        // Failures during the pass.
        {"output device full", {"e", "in", "full"}, KEY, {{"in", ONE.plain}}, 3, std::nullopt, {}, own_device<7>},
        {"output device full when decoding", {"d", "in", "full"}, KEY, {{"in", ONE.coded}}, 3, std::nullopt, {},
         own_device<7>},
        {"file-size limit reached", {"e", "in", "out"}, KEY, {{"in", std::string(200000, 'p')}}, 3, std::nullopt,
         {{"out", std::nullopt}}, nullptr, [](test::ChildSpec& s) { s.file_size_limit = 65536; }},

        // The cipher kernel: each by name, or the key-setting status where this CPU
        // lacks it (a longer run through each is the cipher tests' part).
        kernel_case("table"), kernel_case("scalar64"), kernel_case("simd128"), kernel_case("avx2"),
        kernel_case("avx512"),
        {"unknown kernel", {"e", "in", "out"}, {{"ZEL_KEY", KEY_HEX}, {"ZEL_KERNEL", "sse9"}}, {{"in", ONE.plain}}, 4,
         "", {{"out", std::nullopt}}},
        {"kernel name in capitals", {"d", "in", "out"}, {{"ZEL_KEY", KEY_HEX}, {"ZEL_KERNEL", "TABLE"}},
         {{"in", ONE.coded}}, 4, "", {{"out", std::nullopt}}},
        {"empty kernel name counts as unset", {"d", "in", "out"}, {{"ZEL_KEY", KEY_HEX}, {"ZEL_KERNEL", ""}},
         {{"in", ONE.coded}}, 0, ONE_BLOCK_PROGRESS, {{"out", ONE.plain}}},

        // Standard output is auxiliary.
        {"standard output closed", {"e", "in", "out"}, KEY, {{"in", ONE.plain}}, 0, "", {{"out", ONE.coded}},
         nullptr, [](test::ChildSpec& s) { s.close_stdout = true; }},
        {"standard output a closed pipe", {"e", "in", "out"}, KEY, {{"in", ONE.plain}}, 0, std::nullopt,
         {{"out", ONE.coded}}, nullptr, [](test::ChildSpec& s) { s.stdout_to_closed_pipe = true; }},
        {"output mode follows the umask", {"e", "in", "out"}, KEY, {{"in", ONE.plain}}, 0, ONE_BLOCK_PROGRESS,
         {{"out", ONE.coded}}, nullptr, [](test::ChildSpec& s) { s.umask_value = 027; },
         [](const test::TempDir& d) {
             struct stat st = {};
             ASSERT_EQ(stat((d / "out").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 0777, 0640u);
         }},
    };
    return all;
}
// clang-format on

// The cases a Windows program does not meet, and why. Everything else holds there
// too, with the text of standard output in text mode (CR LF).
const std::map<std::string, const char*> NOT_ON_WINDOWS = {
    {"output is standard output's file", "Wine cannot identify a standard handle that stands for a Unix descriptor"},
    {"output /dev/stdout on a file", "/dev/stdout is a Linux name"},
    {"output /dev/stdout on a pipe", "/dev/stdout is a Linux name"},
    {"file-size limit reached", "RLIMIT_FSIZE is a POSIX limit"},
    {"output mode follows the umask", "Windows files have no mode bits"},
};

// The parameter is a position in cases() and not a CliCase, so the framework handles plain numbers
// and the rows stay in one place.
class CommandLine : public ::testing::TestWithParam<std::size_t> {};

TEST(CommandLineTable, PlatformExceptionsNameCasesOfTheTable) {
    // The exceptions are tied to the table only by the text of their names. If a case were renamed
    // and its entry here were not, the skip would quietly stop working, and this test turns that
    // into a failure.
    for (const auto& exception : NOT_ON_WINDOWS) {
        // A named reference is used because a lambda cannot capture a structured binding in C++17.
        const std::string& name = exception.first;
        EXPECT_TRUE(std::any_of(cases().begin(), cases().end(), [&](const CliCase& c) { return c.name == name; }))
            << name;
    }
}

TEST_P(CommandLine, Case) {
    const CliCase& c = cases()[GetParam()];
    SCOPED_TRACE(c.name);
    if (test::windows_program() && NOT_ON_WINDOWS.count(c.name) > 0) GTEST_SKIP() << NOT_ON_WINDOWS.at(c.name);
    test::TempDir dir;
    for (const auto& [name, content] : c.before) test::write_file(dir / name, content.value().make());
    if (c.setup) c.setup(dir);
    if (IsSkipped()) return;
    test::ChildSpec spec;
    spec.args = c.args;
    spec.env = c.env;
    spec.dir = dir.path();
    if (c.adjust) c.adjust(spec);

    const test::ChildResult r = test::run_zel(spec);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.status, c.status);
    if (c.out) {
        EXPECT_EQ(r.out, test::text_line(*c.out));
    }
    EXPECT_EQ(r.err, "");
    for (const auto& [name, content] : c.after) {
        const std::optional<std::string> expected = content ? std::optional(content->make()) : std::nullopt;
        EXPECT_EQ(test::read_file(dir / name), expected) << name;
    }
    if (c.check) c.check(dir);
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name;
    // GoogleTest accepts only letters, digits and underscores here and wants each name to be
    // unique, so two case names must differ in more than punctuation. The cast is needed because
    // isalnum is undefined for negative values, which a plain char may hold.
    for (const char ch : std::string(cases()[info.param].name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::Range<std::size_t>(0, cases().size()), case_name);

// For runs with nothing special about their streams or limits. Tests that need a trigger, a small
// pipe or the like fill in a ChildSpec themselves.
test::ChildResult run_in(const test::TempDir& dir, const std::vector<std::string>& args, const Env& env) {
    test::ChildSpec spec;
    spec.args = args;
    spec.env = env;
    spec.dir = dir.path();
    return test::run_zel(spec);
}

// The program itself on every known answer: the encoded files both ways, and the
// progress texts of whole runs, so that a build for another system is held to them
// too.
TEST(CommandLineRuns, KnownAnswersThroughTheProgram) {
    test::TempDir dir;
    for (const auto& f : test::vector_lines("files.txt")) {
        SCOPED_TRACE(f[0] + " " + f[1]);
        const Env key = {{"ZEL_KEY", f[0]}};
        test::write_file(dir / "plain", test::as_string(test::hex_bytes(f[1])));
        test::write_file(dir / "coded", test::as_string(test::hex_bytes(f[2])));
        EXPECT_EQ(run_in(dir, {"e", "plain", "out"}, key).status, 0);
        EXPECT_EQ(test::read_file(dir / "out"), test::as_string(test::hex_bytes(f[2])));
        // The input is the file's own encoding and not the output of the run above, so an error
        // that encoding and decoding share cannot cancel itself out.
        EXPECT_EQ(run_in(dir, {"d", "coded", "back"}, key).status, 0);
        EXPECT_EQ(test::read_file(dir / "back"), test::as_string(test::hex_bytes(f[1])));
    }
    for (const std::string& line : test::vector_text_lines("progress.txt")) {
        // Only the first two spaces separate fields: mode, then size, then the text. Splitting at
        // every space would break the text, since progress itself begins with spaces.
        const std::size_t first = line.find(' '), second = line.find(' ', first + 1);
        const std::string mode = line.substr(0, first);
        SCOPED_TRACE(line.substr(0, second));
        const std::size_t size = std::stoul(line.substr(first + 1, second - first - 1));
        test::write_file(dir / "plain", test::as_string(test::random_bytes(size, 7)));
        // The encoding run comes first in both modes, because a decoding line needs its input
        // made. For "d" its result is then replaced, so the checks below see the decoding run
        // only. The size on the line is that of the plain file in either mode.
        test::ChildResult r = run_in(dir, {"e", "plain", "coded"}, KEY);
        if (mode == "d") r = run_in(dir, {"d", "coded", "back"}, KEY);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, test::text_line(test::unescape(line.substr(second + 1))));
    }
}

// A second run on an output that a first one is writing: refused, leaving the file
// alone, while the output exists (the file it replaces is locked, and so is the one
// that takes its name); for a new output, which has no name until it is whole, the
// run that finishes first names it and the other is refused at its end. Either way
// the output is one run's whole output.
TEST(CommandLineRuns, AnOutputBeingWrittenIsRefusedToASecondRun) {
    // The two rounds differ only in whether "out" exists beforehand, and the roles swap: with an
    // existing output the second run is refused, with a new one the first.
    for (const bool existed : {true, false}) {
        SCOPED_TRACE(existed ? "existing output" : "new output");
        test::TempDir dir;
        test::make_sparse_file(dir / "big", 8 << 20);
        test::write_file(dir / "small", "small");
        if (existed) test::write_file(dir / "out", "earlier content");
        test::ChildSpec first;
        first.args = {"e", "big", "out"};
        first.env = KEY;
        first.dir = dir.path();
        // A pipe of one page holds the first flush of progress only: the run waits there.
        first.stdout_pipe_bytes = 4096;
        // By the first output the run is under way, and it cannot finish meanwhile. An 8 MiB input
        // gives 2049 updates of ten bytes, so more than 20,000 bytes of progress would have to go
        // through a pipe of 4,096.
        first.trigger = test::Trigger::first_output;
        test::ChildResult second;
        // Capturing by reference is sound here, as run_zel(first) calls this and returns before
        // dir and second go out of scope.
        first.mid_run = [&] {
            test::ChildSpec spec;
            spec.args = {"e", "small", "out"};
            spec.env = KEY;
            spec.dir = dir.path();
            second = test::run_zel(spec);
        };
        const test::ChildResult r = test::run_zel(first);
        if (existed) {
            EXPECT_EQ(second.status, 1);
            EXPECT_EQ(second.out, "");
            EXPECT_EQ(r.status, 0);
            // The 8 MiB are followed by one more block, because a plain size that is a multiple of
            // 8 is still padded, and the header adds 4 bytes.
            EXPECT_EQ(test::file_size(dir / "out"), std::uint64_t((8 << 20) + 4 + 8));
        } else {
            EXPECT_EQ(second.status, 0);
            EXPECT_EQ(r.status, 1);
            // The first run is refused only when it comes to name its output, so its progress must
            // stop short of the finish.
            EXPECT_EQ(r.out.find(" 100%"), std::string::npos);
            // The five bytes of "small" fill one block after the header. A size of 12 shows that
            // the second run's file stayed in place.
            EXPECT_EQ(test::file_size(dir / "out"), 4u + 8u);
        }
        // And once the first has finished, the output is free again.
        test::ChildSpec again;
        again.args = {"e", "small", "out"};
        again.env = KEY;
        again.dir = dir.path();
        EXPECT_EQ(test::run_zel(again).status, 0);
        // In the round with an existing output this also shows that the 8 MiB result was replaced
        // whole and not just overwritten at its start.
        EXPECT_EQ(test::file_size(dir / "out"), 4u + 8u);
    }
}

// A reader may set the pipe non-blocking; a full pipe is then waited out, and the line
// still ends with 100%.
TEST(CommandLineRuns, ProgressOnANonBlockingPipeIsComplete) {
    test::TempDir dir;
    test::make_sparse_file(dir / "in", 4 << 20);
    test::ChildSpec spec;
    spec.args = {"e", "in", "out"};
    spec.env = KEY;
    spec.dir = dir.path();
    spec.stdout_nonblocking = true;
    // The text is over 10,000 bytes and is read only at intervals of 20 ms, so the small pipe
    // fills up and the program meets a write that would block.
    spec.stdout_pipe_bytes = 4096;
    spec.stdout_read_interval_ms = 20;
    const test::ChildResult r = test::run_zel(spec);
    EXPECT_EQ(r.status, 0);
    // "   0%", ten bytes for each 4,096 of body, then the finish.
    const std::size_t updates = ((4u << 20) + 8 + 4095) / 4096;
    const std::string finish = test::text_line("\b\b\b\b\b 100%\n");
    // A body of 4 MiB and 8 bytes rounds up to 1025 updates, so 5 + 10 * 1025 = 10,255 bytes come
    // before the finish. An exact length shows that no update was dropped or written twice while
    // the pipe was full.
    EXPECT_EQ(r.out.size(), 5 + 10 * updates + finish.size());
    // This has to stop the test, because the subtraction below is unsigned: with a shorter output
    // it would wrap round and substr would throw.
    ASSERT_GE(r.out.size(), finish.size());
    EXPECT_EQ(r.out.substr(r.out.size() - finish.size()), finish);
}

}  // namespace
}  // namespace zel
