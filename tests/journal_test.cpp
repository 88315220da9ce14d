// The batch journal as zelkit keeps it: its first line names the batch (mode, key
// check, options) and a resume by other means is refused before anything is written.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch/journal.h"
#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/zelkit_run.h"
#include "zel/zel.h"
#include "zelkit/tree_jobs.h"

namespace zel {
namespace {

using test::ChildResult;
using test::encoded;
using test::KEY;
using test::key_env;
using test::KEY_HEX;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::zelkit;

const char OTHER_HEX[] = "fedcba98765432f1";

KeySetting key_of(const char* hex) {
    KeySetting key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = std::uint8_t(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return key;
}

// The check value is the first encoded block of the fixed block: it is the encoding
// the buffer call makes (held to the known answers elsewhere), and never the key.
TEST(Journal, KeyCheckIsTheFixedBlockEncodedAndTellsKeysApart) {
    for (const char* hex : {KEY_HEX, OTHER_HEX, "0000000000000000"}) {
        const KeySetting key = key_of(hex);
        const std::string whole = encoded(key.data(), std::string(KEY_CHECK_BLOCK, 8));
        std::string expected;
        char digits[3];
        for (std::size_t i = ZEL_HEADER_BYTES; i < ZEL_HEADER_BYTES + 8; ++i) {
            std::snprintf(digits, sizeof digits, "%02x", unsigned(std::uint8_t(whole[i])));
            expected += digits;
        }
        EXPECT_EQ(key_check(key), expected) << hex;
        EXPECT_NE(key_check(key), hex);
    }
    EXPECT_NE(key_check(key_of(KEY_HEX)), key_check(key_of(OTHER_HEX)));
    const JournalHeader header{"rekey", key_check(key_of(KEY_HEX)), key_check(key_of(OTHER_HEX)), "suffix=\tx"};
    JournalHeader back;
    ASSERT_TRUE(parse_header_line(header_line(header), &back));
    EXPECT_EQ(back, header);
    EXPECT_FALSE(parse_header_line("journal\t1\tencode\tx\t-\t", &back));
    EXPECT_FALSE(parse_header_line("done\ta\t1\t2\tb\t3\t", &back));
}

// A name as the journal writes it, read back.
std::string unescaped(const std::string& written) {
    JournalEntry entry;
    EXPECT_EQ(parse_journal_line("claim\t" + written, &entry), LineKind::claim) << written;
    return entry.output;
}

// The table of reading rules that the Python package's reader runs too.
TEST(Journal, ReadingRulesOfTheSharedTable) {
    std::ifstream table(std::string(ZEL_SOURCE_DIR) + "/tests/journal_cases.txt");
    ASSERT_TRUE(table.good());
    std::vector<std::pair<std::string, std::vector<std::string>>> cases;  // name, lines
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("case ", 0) == 0)
            cases.push_back({line.substr(5), {}});
        else if (!cases.empty())
            cases.back().second.push_back(line);
    }
    ASSERT_GE(cases.size(), 8u);
    std::size_t queries = 0;
    for (const auto& [name, lines] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        std::string text;
        for (const std::string& line : lines) {
            const bool torn = line.rfind(">~ ", 0) == 0;
            if (!torn && line.rfind("> ", 0) != 0) continue;
            std::string journal_text = line.substr(torn ? 3 : 2);
            for (char& c : journal_text)
                if (c == '|') c = '\t';
            text += journal_text + (torn ? "" : "\n");
        }
        write_file(dir / "journal", text);
        JournalState state;
        ASSERT_EQ(read_journal((dir / "journal").c_str(), &state), JournalRead::ok);
        for (const std::string& line : lines) {
            std::istringstream words(line);
            std::string what, a, b;
            words >> what;
            if (what == ">" || what == ">~") continue;
            ++queries;
            if (what == "header") {
                words >> a;
                const char* kinds[] = {"none", "current", "earlier", "foreign"};
                EXPECT_EQ(kinds[int(state.header_kind)], a);
            } else if (what == "done" || what == "undone") {
                words >> a >> b;
                const DoneStamp* found = done_stamp(state, name_key(unescaped(a), unescaped(b)));
                ASSERT_EQ(found != nullptr, what == "done") << line;
                if (what == "undone") continue;
                std::uint64_t size = 0, output_size = 0;
                std::int64_t modified = 0;
                words >> size >> modified >> output_size;
                EXPECT_EQ(found->source_size, size) << line;
                EXPECT_EQ(found->source_modified_ns, modified) << line;
                EXPECT_EQ(found->output_size, output_size) << line;
            } else if (what == "claimed" || what == "unclaimed") {
                words >> a;
                EXPECT_EQ(was_claimed(state, name_key(unescaped(a), {})), what == "claimed") << line;
            } else {
                ADD_FAILURE() << "not a query: " << line;
            }
        }
    }
    EXPECT_GE(queries, cases.size());
}

// The table of job plans that the Python package's planner runs too.
TEST(Journal, JobPlansOfTheSharedTable) {
    TempDir dir;
    for (const char* folder : {"src", "src/a", "src/a/b"}) mkdir((dir / folder).c_str(), 0777);
    for (const char* file :
         {"src/top", "src/z.zel", "src/.zel", "src/a/x", "src/a/.zelkit-journal", "src/a/q.zel", "src/a/b/y"})
        write_file(dir / file, file);
    symlink("../top", (dir / "src/a/to-file").c_str());
    symlink("b", (dir / "src/a/to-folder").c_str());
    symlink("nothing", (dir / "src/a/broken").c_str());
    mkfifo((dir / "src/a/fifo").c_str(), 0666);
    std::ifstream table(std::string(ZEL_SOURCE_DIR) + "/tests/job_plan_cases.txt");
    ASSERT_TRUE(table.good());
    std::vector<std::pair<std::string, std::vector<std::string>>> cases;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("case ", 0) == 0)
            cases.push_back({line.substr(5), {}});
        else if (!cases.empty())
            cases.back().second.push_back(line);
    }
    ASSERT_GE(cases.size(), 5u);
    // The test's folder is where the planner starts, as a run started there does.
    const std::string here = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.path());
    for (const auto& [name, lines] : cases) {
        SCOPED_TRACE(name);
        JobPlan plan;
        plan.destination = "dst";
        plan.suffix = ".zel";
        JobList list;
        std::vector<std::string> expected;
        for (const std::string& line : lines) {
            const std::size_t space = line.find(' ');
            const std::string word = line.substr(0, space), rest = line.substr(space + 1);
            if (word == "plan") {
                plan.rule = rest.rfind("add", 0) == 0      ? SuffixRule::add
                            : rest.rfind("remove", 0) == 0 ? SuffixRule::remove
                                                           : SuffixRule::none;
                plan.follow = rest.find("follow") != std::string::npos;
            } else if (word == "walk") {
                add_source(plan, rest, &list);
            } else if (word == "list") {
                add_listed(plan, rest, &list);
            } else {
                expected.push_back(line);
            }
        }
        std::vector<std::string> planned;
        for (const BatchJob& listed : list.jobs) {
            const BatchJob job = whole_job(listed);
            planned.push_back("job " + job.source + " " + job.destination.substr(job.destination_name_at));
        }
        std::vector<std::string> passed;
        for (const Passed& p : list.passed)
            passed.push_back((p.failure ? "failed " : "left ") + p.path + " " + p.reason);
        std::sort(passed.begin(), passed.end());
        planned.insert(planned.end(), passed.begin(), passed.end());
        const auto first_passed = std::find_if(expected.begin(), expected.end(),
                                               [](const std::string& line) { return line.rfind("job ", 0) != 0; });
        std::sort(first_passed, expected.end());
        EXPECT_EQ(planned, expected);
    }
    std::filesystem::current_path(here);
}

struct ResumeCase {
    const char* name;
    std::vector<std::string> first;   // the run that leaves a journal
    std::vector<std::string> resume;  // the run with --resume
    const char* resume_key;
    int status;
    const char* message;
};

// A batch with a file still to do (a folder holds its output's name), a file added
// to the source, then a resume: by the same means it goes on; by others it is refused
// before anything is written (the journal and the tree as they were).
TEST(Journal, ResumeByOtherMeansIsRefusedBeforeAnythingIsWritten) {
    const std::vector<ResumeCase> cases = {
        {"the same key and options",
         {"encode", "src", "-o", "dst", "--suffix", ".zel"},
         {"encode", "src", "-o", "dst", "--suffix", ".zel", "--resume"},
         KEY_HEX,
         6,
         "1 done, 2 skipped, 1 failed"},
        {"another key",
         {"encode", "src", "-o", "dst", "--suffix", ".zel"},
         {"encode", "src", "-o", "dst", "--suffix", ".zel", "--resume"},
         OTHER_HEX,
         4,
         "dst/.zelkit-journal: its batch had another key"},
        {"another suffix",
         {"encode", "src", "-o", "dst", "--suffix", ".zel"},
         {"encode", "src", "-o", "dst", "--suffix", ".enc", "--resume"},
         KEY_HEX,
         1,
         "its batch had another command or --suffix"},
        {"no suffix where there was one",
         {"encode", "src", "-o", "dst", "--suffix", ".zel"},
         {"encode", "src", "-o", "dst", "--resume"},
         KEY_HEX,
         1,
         "its batch had another command or --suffix"},
        {"another command on the same journal",
         {"encode", "src", "-o", "dst", "--journal", "j"},
         {"decode", "src", "-o", "dst", "--journal", "j", "--resume"},
         KEY_HEX,
         1,
         "its batch had another command or --suffix"},
        {"a rekey with another new key",
         {"rekey", "enc", "-o", "dst", "--to-key-file", "new1"},
         {"rekey", "enc", "-o", "dst", "--to-key-file", "new2", "--resume"},
         KEY_HEX,
         4,
         "another key or another new key"},
    };
    for (const ResumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        mkdir((dir / "src").c_str(), 0777);
        mkdir((dir / "enc").c_str(), 0777);
        write_file(dir / "new1", "1111111111111111\n");
        write_file(dir / "new2", "2222222222222222\n");
        for (const char* name : {"a", "b", "bad"}) {
            write_file(dir / (std::string("src/") + name), std::string("plain ") + name);
            write_file(dir / (std::string("enc/") + name), encoded(KEY, std::string("plain ") + name));
        }
        for (const char* taken : {"dst", "dst/bad", "dst/bad.zel", "dst/bad.enc"}) mkdir((dir / taken).c_str(), 0777);
        const ChildResult first = zelkit(c.first, dir.path());
        ASSERT_EQ(first.status, 6) << first.err;
        write_file(dir / "src/c", "plain c");
        write_file(dir / "enc/c", encoded(KEY, "plain c"));
        const std::string journal = dir / (c.first.back() == "j" ? "j" : "dst/.zelkit-journal");
        const std::optional<std::string> before = read_file(journal);
        ASSERT_TRUE(before.has_value());
        const ChildResult resumed = zelkit(c.resume, dir.path(), key_env(c.resume_key));
        EXPECT_EQ(resumed.status, c.status) << resumed.err;
        EXPECT_NE(resumed.err.find(c.message), std::string::npos) << resumed.err;
        if (c.status == 6) continue;
        EXPECT_EQ(read_file(journal), before);
        for (const char* name : {"dst/c", "dst/c.zel", "dst/c.enc"}) EXPECT_FALSE(read_file(dir / name)) << name;
    }
}

// The library's named jobs: the journal holds the names, which must be ends of the
// paths.
TEST(Journal, NamedJobsAreJournalledByTheirNames) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0777);
    write_file(dir / "src/a", "plain a");
    const KeySetting key = key_of(KEY_HEX);
    zel_batch* batch = nullptr;
    ASSERT_EQ(zel_batch_new(ZEL_BATCH_ENCODE, key.data(), &batch), ZEL_OK);
    ASSERT_EQ(zel_batch_set_journal(batch, (dir / "journal").c_str()), ZEL_OK);
    const std::string source = dir / "src/a", destination = dir / "dst/a.zel";
    for (const auto& [source_name, destination_name] :
         std::vector<std::pair<const char*, const char*>>{{"b", "a.zel"}, {"a", "b.zel"}, {"/src/a", "a.zel"}}) {
        const bool ends = source.size() >= std::strlen(source_name) &&
                          source.compare(source.size() - std::strlen(source_name), std::string::npos, source_name) == 0;
        EXPECT_EQ(zel_batch_add_named(batch, source.c_str(), destination.c_str(), source_name, destination_name),
                  ends && std::string(destination_name) == "a.zel" ? ZEL_OK : ZEL_REFUSED)
            << source_name << " " << destination_name;
    }
    EXPECT_EQ(zel_batch_add_named(batch, source.c_str(), destination.c_str(), "", "dst/a.zel"), ZEL_OK);
    zel_batch_summary summary{};
    EXPECT_EQ(zel_batch_run(batch, &summary), ZEL_OK);
    zel_batch_free(batch);
    EXPECT_EQ(summary.done, 1u);
    const std::string journal = read_file(dir / "journal").value_or("");
    EXPECT_NE(journal.find("\nclaim\ta.zel\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("\ndone\t/src/a\t7\t"), std::string::npos) << journal;
    EXPECT_NE(journal.find("\ta.zel\t12\t\n"), std::string::npos) << journal;
    EXPECT_EQ(journal.find(dir.path()), std::string::npos) << journal;
}

// The journal calls keep the journal zel_batch_run keeps: a batch resumes what they
// wrote, and they read what a batch wrote, with the same refusals.
TEST(Journal, TheJournalCallsAndTheBatchKeepOneJournal) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0777);
    for (const char* name : {"a", "b"}) write_file(dir / (std::string("src/") + name), std::string("plain ") + name);
    const KeySetting key = key_of(KEY_HEX), other = key_of(OTHER_HEX);
    const std::string journal_path = dir / "journal";
    // A caller's batch: b done (its output made by the buffer call), a claimed only.
    mkdir((dir / "dst").c_str(), 0777);
    write_file(dir / "dst/b.zel", encoded(key.data(), "plain b"));
    struct stat source {};
    ASSERT_EQ(stat((dir / "src/b").c_str(), &source), 0);
    const std::int64_t mtime = std::int64_t(source.st_mtim.tv_sec) * 1000000000 + source.st_mtim.tv_nsec;
    zel_journal* journal = nullptr;
    ASSERT_EQ(zel_journal_open(journal_path.c_str(), ZEL_BATCH_ENCODE, key.data(), nullptr, "suffix=.zel", 0, &journal),
              ZEL_OK);
    EXPECT_EQ(zel_journal_claim(journal, "a.zel"), ZEL_OK);
    EXPECT_EQ(zel_journal_claim(journal, "b.zel"), ZEL_OK);
    EXPECT_EQ(zel_journal_record(journal, 1, "b", 7, mtime, "b.zel", 12, ""), ZEL_OK);
    EXPECT_EQ(zel_journal_commit(journal), ZEL_OK);
    zel_journal_close(journal, 0);
    char line[64];
    const std::size_t length = zel_journal_entry_line(line, sizeof line, 1, "b", 7, mtime, "b.zel", 12, "");
    EXPECT_EQ(length, std::strlen(line));
    EXPECT_NE(read_file(journal_path).value_or("").find(std::string("\n") + line + "\n"), std::string::npos);

    // The engine resumes it: b skipped, a (claimed) done over what it finds.
    write_file(dir / "dst/a.zel", "a part, from before");
    zel_batch* batch = nullptr;
    ASSERT_EQ(zel_batch_new(ZEL_BATCH_ENCODE, key.data(), &batch), ZEL_OK);
    EXPECT_EQ(zel_batch_set_journal(batch, journal_path.c_str()), ZEL_OK);
    EXPECT_EQ(zel_batch_set_journal_options(batch, "suffix=.zel"), ZEL_OK);
    EXPECT_EQ(zel_batch_set_flags(batch, ZEL_BATCH_RESUME), ZEL_OK);
    for (const char* name : {"a", "b"}) {
        const std::string source_path = dir / (std::string("src/") + name);
        const std::string output_path = dir / (std::string("dst/") + name + ".zel");
        EXPECT_EQ(zel_batch_add_named(batch, source_path.c_str(), output_path.c_str(), name,
                                      (std::string(name) + ".zel").c_str()),
                  ZEL_OK);
    }
    zel_batch_summary summary{};
    EXPECT_EQ(zel_batch_run(batch, &summary), ZEL_OK);
    zel_batch_free(batch);
    EXPECT_EQ(summary.done, 1u);
    EXPECT_EQ(summary.skipped, 1u);
    EXPECT_EQ(read_file(dir / "dst/a.zel"), encoded(key.data(), "plain a"));

    // The calls read what the batch wrote; another key or suffix is refused.
    ASSERT_EQ(zel_journal_open(journal_path.c_str(), ZEL_BATCH_ENCODE, key.data(), nullptr, "suffix=.zel",
                               ZEL_BATCH_RESUME, &journal),
              ZEL_OK);
    zel_journal_stamp stamp{};
    EXPECT_EQ(zel_journal_done(journal, "a", "a.zel", &stamp), 1);
    EXPECT_EQ(stamp.source_size, 7u);
    EXPECT_EQ(stamp.output_size, 12u);
    EXPECT_EQ(zel_journal_done(journal, "a", "b.zel", nullptr), 0);
    EXPECT_EQ(zel_journal_claimed(journal, "a.zel"), 1);
    EXPECT_EQ(zel_journal_claimed(journal, "c.zel"), 0);
    zel_journal_close(journal, 0);
    zel_journal* refused = nullptr;
    EXPECT_EQ(zel_journal_open(journal_path.c_str(), ZEL_BATCH_ENCODE, other.data(), nullptr, "suffix=.zel",
                               ZEL_BATCH_RESUME, &refused),
              ZEL_OTHER_KEY);
    EXPECT_EQ(zel_journal_open(journal_path.c_str(), ZEL_BATCH_ENCODE, key.data(), nullptr, "suffix=.enc",
                               ZEL_BATCH_RESUME, &refused),
              ZEL_OTHER_OPTIONS);
    EXPECT_EQ(zel_journal_open(journal_path.c_str(), ZEL_BATCH_REKEY, key.data(), nullptr, "", 0, &refused),
              ZEL_REFUSED);
    EXPECT_EQ(refused, nullptr);
    // Closed as finished, it is gone.
    ASSERT_EQ(zel_journal_open(journal_path.c_str(), ZEL_BATCH_ENCODE, key.data(), nullptr, "suffix=.zel", 0, &journal),
              ZEL_OK);
    zel_journal_close(journal, 1);
    EXPECT_FALSE(read_file(journal_path).has_value());
}

struct SpellingCase {
    const char* name;
    const char* from;  // the folder the resume runs in, below the test's
    std::vector<std::string> args;
    const char* moved_from;  // a tree moved before the resume, and where to
    const char* moved_to;
};

// The journal names files by their paths below SRC and DST: a resume spelt another
// way, from another folder, or after a tree moved, skips what is done and does the rest.
TEST(Journal, ResumeKeysOnPathsBelowTheTrees) {
    const std::vector<SpellingCase> cases = {
        {"the same spelling", "", {"encode", "src", "-o", "dst", "--suffix", ".zel", "--resume"}, "", ""},
        {"absolute paths", "", {"encode", "@/src", "-o", "@/dst", "--suffix", ".zel", "--resume"}, "", ""},
        {"./ and trailing slashes", "", {"encode", "./src/", "-o", "./dst/", "--suffix", ".zel", "--resume"}, "", ""},
        {"from a folder below", "sub", {"encode", "../src", "-o", "../dst", "--suffix", ".zel", "--resume"}, "", ""},
        {"a moved destination", "", {"encode", "src", "-o", "moved", "--suffix", ".zel", "--resume"}, "dst", "moved"},
        {"a moved source", "", {"encode", "src2", "-o", "dst", "--suffix", ".zel", "--resume"}, "src", "src2"},
    };
    for (const SpellingCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* folder : {"src", "src/in", "sub", "dst", "dst/bad.zel", "dst/in"})
            mkdir((dir / folder).c_str(), 0777);
        const std::vector<std::string> files = {"a", "b", "in/c"};
        for (const std::string& name : files) write_file(dir / ("src/" + name), "plain " + name);
        write_file(dir / "src/bad", "plain bad");  // its output's name is a folder's: the batch is not done
        const ChildResult first = zelkit({"encode", "src", "-o", "dst", "--suffix", ".zel"}, dir.path());
        ASSERT_EQ(first.status, 6) << first.err;
        ASSERT_EQ(unlink((dir / "dst/a.zel").c_str()), 0);
        if (*c.moved_from != '\0') {
            ASSERT_EQ(rename((dir / c.moved_from).c_str(), (dir / c.moved_to).c_str()), 0);
        }
        std::vector<std::string> args = c.args;
        for (std::string& arg : args)
            if (arg[0] == '@') arg = dir.path() + arg.substr(1);
        const ChildResult resumed = zelkit(args, dir / c.from);
        EXPECT_EQ(resumed.status, 6) << resumed.err;
        EXPECT_NE(resumed.err.find("1 done, 2 skipped, 1 failed"), std::string::npos) << resumed.err;
        EXPECT_EQ(resumed.err.find("the output exists"), std::string::npos) << resumed.err;
        const std::string dst = std::string(*c.moved_to == 'm' ? "moved/" : "dst/");
        for (const std::string& name : files)
            EXPECT_EQ(read_file(dir / (dst + name + ".zel")), encoded(KEY, "plain " + name)) << name;
    }
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(d))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.emplace_back(entry->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct LaterRun {
    const char* name;
    std::vector<std::string> args;
    int status;
};

// Hidden names that a run killed between a link and a rename, or on a file system
// without unnamed files, leaves beside the batch's outputs are removed by --resume and
// by every later run on DST; names that only look like them stay.
TEST(Journal, LaterRunsRemoveTheBatchsOwnHiddenNamesAndNoOthers) {
    const std::string long_name(250, 'L');
    const std::vector<LaterRun> runs = {
        {"--resume", {"encode", "src", "-o", "dst", "--suffix", ".zel", "--resume"}, 6},
        {"--force", {"encode", "src", "-o", "dst", "--suffix", ".zel", "--force"}, 6},
        {"a run that finds the outputs there", {"encode", "src", "-o", "dst", "--suffix", ".zel"}, 6},
    };
    const std::vector<std::string> own = {"dst/.a.zel.zel-k3x9q0", "dst/in/.b.zel.zel-000000",
                                          "dst/." + std::string(200, 'L') + ".zel-abcdef"};
    const std::vector<std::string> others = {".a.zel.zel-ABCDEF", ".a.zel.zel-abcde",          ".a.zel.zel-abcdefg",
                                             ".c.zel.zel-abcdef", "a.zel.zel-abcdef",          ".a.zel-abcdef",
                                             ".a.zel.zel-",       ".zelkit-journal.zel-abcdef"};
    for (const LaterRun& run : runs) {
        SCOPED_TRACE(run.name);
        TempDir dir;
        for (const char* folder : {"src", "src/in", "dst", "dst/bad.zel"}) mkdir((dir / folder).c_str(), 0777);
        for (const std::string& name : {std::string("a"), std::string("in/b"), long_name, std::string("bad")})
            write_file(dir / ("src/" + name), "plain");
        ASSERT_EQ(zelkit({"encode", "src", "-o", "dst", "--suffix", ".zel"}, dir.path()).status, 6);
        const std::vector<std::string> before = names_in(dir / "dst");
        for (const std::string& name : own) write_file(dir / name, "a whole output, or part of one");
        for (const std::string& name : others) write_file(dir / ("dst/" + name), "a user's file");
        mkdir((dir / "dst/.a.zel.zel-folder").c_str(), 0777);
        const ChildResult later = zelkit(run.args, dir.path());
        EXPECT_EQ(later.status, run.status) << later.err;
        for (const std::string& name : own) EXPECT_FALSE(read_file(dir / name).has_value()) << name;
        for (const std::string& name : others) EXPECT_EQ(read_file(dir / ("dst/" + name)), "a user's file") << name;
        EXPECT_EQ(names_in(dir / "dst/in"), std::vector<std::string>{"b.zel"});
        std::vector<std::string> expected = before;
        expected.insert(expected.end(), others.begin(), others.end());
        expected.push_back(".a.zel.zel-folder");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(dir / "dst"), expected);
    }
}

struct NameCase {
    const char* name;
    std::vector<std::string> before;  // a run first, or none
    std::vector<std::string> args;
    int status;
    const char* message;  // on standard error
    const char* output;   // an output that must hold the encoding of "user's", under KEY; or ""
};

// A user's file of the journal's name is encoded like any other, and an output that
// would take the journal's name, or the journal as a source, is reported, never passed
// over in silence.
TEST(Journal, ASourceNamedLikeTheJournalIsNeverPassedOverInSilence) {
    const std::vector<NameCase> cases = {
        {"encoded with a suffix, at the top and below",
         {},
         {"encode", "src", "-o", "dst", "--suffix", ".zel"},
         0,
         "2 done, 0 skipped, 0 failed, 0 left out",
         "dst/.zelkit-journal.zel"},
        {"decoded into the journal's name",
         {},
         {"decode", "enc", "-o", "dst", "--suffix", ".zel"},
         6,
         "enc/.zelkit-journal.zel: the output's name is the batch's journal",
         ""},
        {"the journal inside SRC, resumed",
         {"encode", "src", "-o", "dst", "--suffix", ".zel", "--journal", "src/j"},
         {"encode", "src", "-o", "dst", "--suffix", ".zel", "--journal", "src/j", "--resume"},
         0,
         "src/j: the batch's own journal",
         "dst/.zelkit-journal.zel"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* folder : {"src", "src/in", "enc"}) mkdir((dir / folder).c_str(), 0777);
        write_file(dir / "src/.zelkit-journal", "user's");
        write_file(dir / "src/in/.zelkit-journal", "user's");
        write_file(dir / "enc/.zelkit-journal.zel", encoded(KEY, "user's"));
        if (!c.before.empty()) {
            ASSERT_EQ(zelkit(c.before, dir.path()).status, 0);
        }
        const ChildResult r = zelkit(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (*c.output != '\0') {
            EXPECT_EQ(read_file(dir / c.output), encoded(KEY, "user's"));
            EXPECT_EQ(read_file(dir / "dst/in/.zelkit-journal.zel"), encoded(KEY, "user's"));
        }
        // The journal is the batch's, not a user's file (kept where one failed).
        const std::optional<std::string> journal = read_file(dir / "dst/.zelkit-journal");
        if (journal) {
            EXPECT_EQ(journal->rfind("journal\t2\t", 0), 0u) << *journal;
        }
    }
}

// A finished batch leaves DST holding exactly its outputs; the journal stays while
// there is something to resume, or where --journal puts it; --resume on a finished
// DST does nothing and says so, and on a new one starts the batch.
TEST(Journal, AFinishedBatchTakesItsJournalAway) {
    TempDir dir;
    for (const char* folder : {"src", "src/in"}) mkdir((dir / folder).c_str(), 0777);
    for (const char* name : {"src/a", "src/in/b"}) write_file(dir / name, name);
    // A first run given --resume, into a new DST: a batch like any other.
    const ChildResult first = zelkit({"encode", "src", "-o", "enc", "--suffix", ".zel", "--resume"}, dir.path());
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(names_in(dir / "enc"), (std::vector<std::string>{"a.zel", "in"}));
    const ChildResult back = zelkit({"decode", "enc", "-o", "back", "--suffix", ".zel"}, dir.path());
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(names_in(dir / "back"), (std::vector<std::string>{"a", "in"}));
    EXPECT_EQ(names_in(dir / "back/in"), std::vector<std::string>{"b"});
    EXPECT_EQ(read_file(dir / "back/in/b"), "src/in/b");

    write_file(dir / "src/c", "added since");
    const ChildResult again = zelkit({"encode", "src", "-o", "enc", "--suffix", ".zel", "--resume"}, dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("enc: no journal, so nothing to resume"), std::string::npos) << again.err;
    EXPECT_EQ(names_in(dir / "enc"), (std::vector<std::string>{"a.zel", "in"}));

    // A failure keeps the journal; the resume that finishes takes it away.
    mkdir((dir / "enc/c.zel").c_str(), 0777);
    EXPECT_EQ(zelkit({"encode", "src/c", "-o", "enc", "--suffix", ".zel"}, dir.path()).status, 6);
    EXPECT_TRUE(read_file(dir / "enc/.zelkit-journal").has_value());
    rmdir((dir / "enc/c.zel").c_str());
    const ChildResult finished = zelkit({"encode", "src/c", "-o", "enc", "--suffix", ".zel", "--resume"}, dir.path());
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(names_in(dir / "enc"), (std::vector<std::string>{"a.zel", "c.zel", "in"}));

    // A journal named elsewhere stays, and resumes.
    const ChildResult named =
        zelkit({"encode", "src", "-o", "enc2", "--suffix", ".zel", "--journal", "kept"}, dir.path());
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(read_file(dir / "kept").has_value());
    const ChildResult resumed =
        zelkit({"encode", "src", "-o", "enc2", "--suffix", ".zel", "--journal", "kept", "--resume"}, dir.path());
    EXPECT_NE(resumed.err.find("0 done, 3 skipped"), std::string::npos) << resumed.err;
}

// --journal naming a file that is no journal: refused, and the file left as it was,
// with --resume or without.
TEST(Journal, AFileThatIsNoJournalIsNeverWrittenTo) {
    for (const bool resume : {false, true}) {
        TempDir dir;
        mkdir((dir / "src").c_str(), 0777);
        write_file(dir / "src/a", "plain a");
        write_file(dir / "notes", "a user's notes\nsecond line\n");
        std::vector<std::string> args = {"encode", "src", "-o", "dst", "--journal", "notes"};
        if (resume) args.emplace_back("--resume");
        const ChildResult r = zelkit(args, dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("notes: cannot open the journal, or it is a file that is not a journal"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(dir / "notes"), "a user's notes\nsecond line\n");
        EXPECT_FALSE(read_file(dir / "dst/a").has_value());
    }
}

// A journal of the version before the first line: refused, saying what to do; a run
// without --resume starts a journal of its own over it.
TEST(Journal, EarlierJournalIsRefusedWithWhatToDo) {
    TempDir dir;
    mkdir((dir / "src").c_str(), 0777);
    mkdir((dir / "dst").c_str(), 0777);
    write_file(dir / "src/a", "plain a");
    const std::string earlier = "claim\tdst/a\ndone\tsrc/a\t7\t1\tdst/a\t20\t\n";
    write_file(dir / "dst/.zelkit-journal", earlier);
    const ChildResult refused = zelkit({"encode", "src", "-o", "dst", "--resume"}, dir.path());
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("written by an earlier zelkit"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("without --resume"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(dir / "dst/.zelkit-journal"), earlier);
    EXPECT_FALSE(read_file(dir / "dst/a"));
    const ChildResult fresh = zelkit({"encode", "src", "-o", "dst"}, dir.path());
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(read_file(dir / "dst/a"), encoded(KEY, "plain a"));
}

}  // namespace
}  // namespace zel
