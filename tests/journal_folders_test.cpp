// A resume's journal read back folder by folder: the walk's order of folders, and the
// reader against the whole journal's state (read_journal) on the same journals: runs
// of a few lines spilled to a scratch file, a folder's lines spread over runs, the last
// word about a pair in a later run, claims, lines cut short or unreadable, several
// roots asked in turn and folders asked out of order; and a resume on it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "batch/engine.h"
#include "batch/journal.h"
#include "batch/journal_folders.h"
#include "batch/walk_order.h"
#include "platform/fault_seam.h"
#include "platform/scratch_file.h"
#include "tests/temp_dir.h"
#include "tests/zelkit_run.h"
#include "zelkit/tree_jobs.h"

namespace zel {
namespace {

using test::ChildResult;
using test::read_file;
using test::TempDir;
using test::write_file;
using test::zelkit;

TEST(WalkOrder, FoldersComparePartByPartASeparatorFirst) {
    struct Case {
        const char *a, *b;
        bool less;  // a before b
    };
    const Case cases[] = {
        {"", "a", true},           {"a", "", false},
        {"a", "a", false},         {"a", "a/x", true},  // a folder before what is in it
        {"a/x", "a b", true},                           // byte order has "a b" first: ' ' < '/'
        {"a/x", "a-", true},       {"a/x", "a.c", true},
        {"a b", "a-", true},       {"a-", "a.c", true},
        {"a.c", "a/x", false},     {"a/x/y", "a/x0", true},
        {"a/b c", "a/b/c", false}, {"a/z", "a/\xc3\xa9", true},  // bytes past 0x7f after ASCII, as unsigned bytes
        {"a\x80", "a/b", false},   {"a/\xff", "a0", true},
        {"ab", "a/b", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(walk_order_less(c.a, c.b), c.less) << '"' << c.a << "\" < \"" << c.b << '"';
        EXPECT_EQ(walk_order_same(c.a, c.b), std::string_view(c.a) == c.b) << c.a << ' ' << c.b;
    }
#ifdef _WIN32
    EXPECT_TRUE(walk_order_same("a\\x", "a/x"));
    EXPECT_TRUE(walk_order_less("a\\x", "a b"));
#else
    EXPECT_TRUE(walk_order_less("a/x", "a\\x"));
    EXPECT_FALSE(walk_order_same("a\\x", "a/x"));
#endif
}

// Names that sort differently by bytes and by parts, each folder with a file.
const std::vector<std::string> TREE_FOLDERS = {
    "a", "a/x", "a/x/y", "a b", "a b/z", "a.c", "a-", "a0", "b", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9/a", "a/x0",
};

std::string folder_below(const std::string& whole, const std::string& root) {
    std::string below = whole.substr(root.size());
    if (!below.empty() && below.back() == '/') below.pop_back();
    return below;
}

TEST(WalkOrder, TheWalkMeetsFoldersInIt) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0777), 0);
    for (const std::string& folder : TREE_FOLDERS) ASSERT_EQ(mkdir((dir / ("src/" + folder)).c_str(), 0777), 0);
    write_file(dir / "src/top", "t");
    for (const std::string& folder : TREE_FOLDERS) write_file(dir / ("src/" + folder + "/f"), folder);
    JobPlan plan;
    plan.destination = dir / "dst";
    JobList list;
    add_source(plan, dir / "src", &list);
    ASSERT_EQ(list.jobs.size(), TREE_FOLDERS.size() + 1);
    std::vector<std::string> met;
    for (const BatchJob& job : list.jobs) {
        ASSERT_NE(job.folders, nullptr);
        const std::string below = folder_below(job.folders->source, dir / "src/");
        if (met.empty() || met.back() != below) met.push_back(below);
    }
    std::vector<std::string> expected = TREE_FOLDERS;
    expected.push_back("");
    std::sort(expected.begin(), expected.end(), walk_order_less);
    EXPECT_EQ(met, expected);
    // Byte order would not do: the tree tells the two apart.
    std::vector<std::string> by_bytes = expected;
    std::sort(by_bytes.begin(), by_bytes.end());
    EXPECT_NE(by_bytes, expected);
}

// What a state holds, for comparing two.
using HeldDone =
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::tuple<std::uint64_t, std::int64_t, std::uint64_t>>;
using HeldClaims = std::set<std::pair<std::uint64_t, std::uint64_t>>;

void add_held(const JournalState& state, HeldDone* done, HeldClaims* claims, std::size_t* repeated) {
    for (std::size_t i = 0; i < state.done.slots.size(); ++i)
        if (state.done.state[i] == SlotState::held) {
            const DoneSlot& s = state.done.slots[i];
            *repeated += !done->insert({{s.key.a, s.key.b},
                                        {s.stamp.source_size, s.stamp.source_modified_ns, s.stamp.output_size}})
                              .second;
        }
    for (std::size_t i = 0; i < state.claimed.slots.size(); ++i)
        if (state.claimed.state[i] == SlotState::held)
            *repeated += !claims->insert({state.claimed.slots[i].key.a, state.claimed.slots[i].key.b}).second;
}

std::string escaped(const std::string& name) { return claim_line(name).substr(6); }

// A journal whose folders' lines are mixed through it, with every kind of line.
struct MadeJournal {
    std::string text;
    std::vector<std::string> folders;  // those it names, and some it does not
    // Where each pair's and each claim's key belongs.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> folder_of;
    std::size_t records = 0;  // the lines a resume reads
    // The lines the first reading files in runs: the records, and those that only
    // begin as one does (dropped when their run is read back).
    std::size_t filed = 0;
};

MadeJournal make_journal(unsigned seed) {
    MadeJournal j;
    const std::vector<std::string> folders = {
        "", "a", "a/x", "a b", "a.c", "a-", "tab\there", "back\\slash", "\xc3\xa9t\xc3\xa9", "a/x/y"};
    const std::vector<std::string> names = {"f0", "f1", "n\nl", "f\\3", "f 4"};
    j.text = header_line({"encode", "0123456789abcdef", "-", "suffix=.zel"}) + "\n";
    std::uint32_t x = seed;
    auto next = [&x](std::uint32_t n) {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) % n;
    };
    for (int line = 0; line < 400; ++line) {
        const std::string& folder = folders[next(std::uint32_t(folders.size()))];
        const std::string source = (folder.empty() ? "" : folder + "/") + names[next(std::uint32_t(names.size()))];
        const std::string output = source + ".zel";
        const std::uint32_t kind = next(20);
        j.filed += kind < 18 ? 1 : 0;
        if (kind < 6) {
            j.text += claim_line(output) + "\n";
            const NameKey key = name_key(output, {});
            j.folder_of[{key.a, key.b}] = folder;
        } else if (kind < 15) {
            j.text += journal_line({kind < 12, source, next(5), std::int64_t(next(3)), output, next(7),
                                    kind < 12 ? "" : "reading failed"}) +
                      "\n";
            const NameKey key = name_key(source, output);
            j.folder_of[{key.a, key.b}] = folder;
        } else if (kind == 15) {
            j.text += "done\t" + escaped(source) + "\t1\tx\t" + escaped(output) + "\t2\t\n";  // a stamp unreadable
            continue;
        } else if (kind == 16) {
            j.text += "claim\tbad\\qescape\n";
            continue;
        } else if (kind == 17) {
            j.text += "done\t" + escaped(source) + "\n";  // fields missing
            continue;
        } else {
            j.text += "\n";
            continue;
        }
        ++j.records;
    }
    // A last line cut short by a stopped run.
    j.text += "done\tf0\t1\t1\tf0.zel";
    j.folders = folders;
    for (const char* absent : {"0", "a/w", "a/x/y/z", "zz"}) j.folders.emplace_back(absent);
    std::sort(j.folders.begin(), j.folders.end(), walk_order_less);
    return j;
}

// Every folder asked in order: the union of their states is the whole state, each
// record in the folder it belongs to and in no other.
void expect_whole_state_by_folders(JournalFolders* reader, const MadeJournal& j, const JournalState& whole,
                                   const std::vector<std::string>& order) {
    HeldDone done, whole_done;
    HeldClaims claims, whole_claims;
    std::size_t repeated = 0;
    for (const std::string& folder : order) {
        const std::shared_ptr<const JournalState> state = folder_records(reader, folder);
        ASSERT_NE(state, nullptr) << folder;
        HeldDone d;
        HeldClaims c;
        add_held(*state, &d, &c, &repeated);
        for (const auto& [key, stamp] : d) EXPECT_EQ(j.folder_of.at(key), folder);
        for (const auto& key : c) EXPECT_EQ(j.folder_of.at(key), folder);
        done.insert(d.begin(), d.end());
        claims.insert(c.begin(), c.end());
    }
    std::size_t none = 0;
    add_held(whole, &whole_done, &whole_claims, &none);
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(done, whole_done);
    EXPECT_EQ(claims, whole_claims);
    EXPECT_FALSE(reader->failed);
}

TEST(JournalFolders, EachFolderHoldsWhatTheWholeStateHoldsOfIt) {
    for (const unsigned seed : {1u, 7u, 2024u}) {
        const MadeJournal j = make_journal(seed);
        TempDir dir;
        const std::string path = dir / "journal";
        write_file(path, j.text);
        JournalState whole;
        ASSERT_EQ(read_journal(path.c_str(), &whole), JournalRead::ok);
        ASSERT_GT(whole.done.used, 10u);
        ASSERT_GT(whole.claimed.used, 10u);
        const FileHandle probe = open_scratch_file(dir.path().c_str());
        const bool scratch_files = probe != NO_FILE;
        if (scratch_files) close_quietly(probe);
        // One line a run, so that each pair's last word is in another run than its
        // first, read all at once, or merged down in groups of 2 or 3 over several
        // rounds; a few lines a run; and the whole journal in one run. The merge on a
        // thread of its own, and where none can be had, by the walk.
        struct Runs {
            std::size_t lines, most;
        };
        for (const Runs runs : {Runs{1, 1000}, Runs{1, 3}, Runs{1, 2}, Runs{3, JOURNAL_MERGED_RUNS},
                                Runs{64, JOURNAL_MERGED_RUNS}, Runs{JOURNAL_RUN_LINES, JOURNAL_MERGED_RUNS}})
            for (const bool own_thread : {true, false}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", runs of " + std::to_string(runs.lines) + ", " +
                             std::to_string(runs.most) + " at once" + (own_thread ? "" : ", no thread"));
                JournalFolders reader;
                if (!own_thread) arm_thread_fault(1);
                ASSERT_EQ(open_journal_folders(path.c_str(), &reader, runs.lines, runs.most), JournalRead::ok);
                arm_thread_fault(0);
                EXPECT_EQ(reader.ahead != nullptr, own_thread);
                const std::size_t spilled = (j.filed + runs.lines - 1) / runs.lines - 1;
                EXPECT_EQ(reader.runs.size(), 1 + (scratch_files ? std::min(spilled, runs.most) : spilled));
                if (reader.runs.size() == 1) {
                    EXPECT_EQ(reader.scratch, NO_FILE);
                }
                for (std::size_t i = 1; i < reader.runs.size() && scratch_files; ++i) {
                    EXPECT_TRUE(reader.runs[i].spilled) << i;
                }
                // The spilled runs leave no name beside the journal.
                std::set<std::string> names;
                if (DIR* d = opendir(dir.path().c_str())) {
                    while (const dirent* e = readdir(d)) names.insert(e->d_name);
                    closedir(d);
                }
                EXPECT_EQ(names, (std::set<std::string>{".", "..", "journal"}));
                // The walk's order; then again, as the next root of a command line would.
                expect_whole_state_by_folders(&reader, j, whole, j.folders);
                expect_whole_state_by_folders(&reader, j, whole, j.folders);
                // Out of order: each folder asked before the last starts the merge over; the
                // last asked again is given again.
                std::vector<std::string> backwards(j.folders.rbegin(), j.folders.rend());
                expect_whole_state_by_folders(&reader, j, whole, backwards);
                EXPECT_EQ(folder_records(&reader, "a"), folder_records(&reader, "a"));
            }
    }
}

// The last word about a pair counts when each line is a run of its own; claims go by
// their output's folder; a line unreadable or cut short is not read, nor one appended
// after the open.
TEST(JournalFolders, TheLastWordCountsAcrossRuns) {
    const std::vector<std::string> lines = {
        header_line({"encode", "0123456789abcdef", "-", "suffix="}),
        "done\ta/f\t7\t100\ta/f\t20\t",
        "failed\ta/f\t7\t100\ta/f\t0\treading failed",  // takes it back
        "failed\ta/g\t7\t100\ta/g\t0\tcannot open",
        "done\ta/g\t7\t200\ta/g\t21\t",  // counts
        "done\ta/h\t7\t100\ta/h\t20\t",
        "done\ta/h\t8\t300\ta/h\t22\t",  // the later stamps
        "claim\ta/h",
        "claim\tb/h",
        "done\ta/i\t7\tx\ta/i\t20\t",  // unreadable
        "done\ta/j\t7\t100\ta/j\t20",  // cut short at the end
    };
    std::string text;
    for (const std::string& line : lines) text += line + (&line == &lines.back() ? "" : "\n");
    TempDir dir;
    const std::string path = dir / "journal";
    write_file(path, text);
    JournalFolders reader;
    ASSERT_EQ(open_journal_folders(path.c_str(), &reader, 1), JournalRead::ok);
    // The unreadable line is a run of its own, which holds no record once read back.
    EXPECT_EQ(reader.runs.size(), 9u);
    // What the running batch appends after the open is its own, never read back.
    {
        std::ofstream more(path, std::ios::app);
        more << "\ndone\tb/late\t1\t1\tb/late\t1\t\nclaim\tb/late\n";
    }
    EXPECT_EQ(folder_records(&reader, "")->done.used, 0u);
    const std::shared_ptr<const JournalState> a = folder_records(&reader, "a");
    EXPECT_EQ(done_stamp(*a, name_key("a/f", "a/f")), nullptr);
    ASSERT_NE(done_stamp(*a, name_key("a/g", "a/g")), nullptr);
    EXPECT_EQ(done_stamp(*a, name_key("a/g", "a/g"))->source_modified_ns, 200);
    ASSERT_NE(done_stamp(*a, name_key("a/h", "a/h")), nullptr);
    EXPECT_EQ(done_stamp(*a, name_key("a/h", "a/h"))->output_size, 22u);
    EXPECT_EQ(done_stamp(*a, name_key("a/i", "a/i")), nullptr);
    EXPECT_EQ(done_stamp(*a, name_key("a/j", "a/j")), nullptr);
    EXPECT_TRUE(was_claimed(*a, name_key("a/h", {})));
    EXPECT_FALSE(was_claimed(*a, name_key("b/h", {})));
    const std::shared_ptr<const JournalState> b = folder_records(&reader, "b");
    EXPECT_TRUE(was_claimed(*b, name_key("b/h", {})));
    EXPECT_FALSE(was_claimed(*b, name_key("b/late", {})));
    EXPECT_EQ(done_stamp(*b, name_key("b/late", "b/late")), nullptr);
    EXPECT_FALSE(was_claimed(*folder_records(&reader, "c"), name_key("b/h", {})));
}

struct Outcomes {
    std::map<std::string, int> by_source;
};

void record(void* context, const BatchResult& r) { static_cast<Outcomes*>(context)->by_source[r.source] = r.status; }

// A resume whose journal is spilled in runs of two lines skips what is done and still
// true, redoes what changed or lost its output, and replaces the outputs it claimed.
TEST(JournalFolders, AResumeOnASpilledJournalSkipsWhatItShould) {
    TempDir dir;
    const std::vector<std::string> folders = {"", "a", "a/x", "a b", "a.c"};
    std::vector<std::string> files;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0777), 0);
    for (const std::string& folder : folders) {
        if (!folder.empty()) {
            ASSERT_EQ(mkdir((dir / ("src/" + folder)).c_str(), 0777), 0);
        }
        for (const char* name : {"one", "two", "three"}) {
            files.push_back(folder.empty() ? name : folder + "/" + name);
            write_file(dir / ("src/" + files.back()), "plain bytes of " + files.back());
        }
    }
    JobPlan plan;
    plan.destination = dir / "dst";
    plan.suffix = ".zel";
    plan.rule = SuffixRule::add;
    BatchSettings settings;
    for (std::size_t i = 0; i < 8; ++i) settings.key[i] = std::uint8_t(0x11 * i);
    settings.journal = dir / "journal";
    settings.threads = 2;
    settings.on_result = record;
    Outcomes first;
    settings.context = &first;
    BatchSummary summary;
    {
        JobList list;
        add_source(plan, dir / "src", &list);
        ASSERT_EQ(run_batch(settings, list.jobs, &summary), BATCH_DONE);
        ASSERT_EQ(summary.done, files.size());
    }
    const std::string changed = "a/x/two", lost = "a b/one";
    write_file(dir / ("src/" + changed), "changed, and longer than it was");
    ASSERT_EQ(std::remove((dir / ("dst/" + lost + ".zel")).c_str()), 0);

    JournalFolders reader;
    ASSERT_EQ(open_journal_folders(settings.journal.c_str(), &reader, 2), JournalRead::ok);
    ASSERT_GT(reader.runs.size(), folders.size());
    JobList list;
    add_source(plan, dir / "src", &list, &reader);
    for (const BatchJob& job : list.jobs) ASSERT_NE(job.folders->journal, nullptr) << job.source;
    settings.resume = true;
    settings.jobs_bring_journal = true;
    Outcomes again;
    settings.context = &again;
    ASSERT_EQ(run_batch(settings, list.jobs, &summary), BATCH_DONE);
    EXPECT_EQ(summary.done, 2u);
    EXPECT_EQ(summary.skipped, files.size() - 2);
    EXPECT_EQ(summary.failed, 0u);
    for (const std::string& file : files)
        EXPECT_EQ(again.by_source[dir / ("src/" + file)], file == changed || file == lost ? BATCH_DONE : BATCH_SKIPPED)
            << file;
}

// zelkit's resume of two trees (the second starts the merge over at the top) on a
// journal of several runs, spilled to a scratch file that leaves nothing behind, with a
// pair's lines at both ends of it.
TEST(JournalFolders, ZelkitResumesTwoTreesOnAJournalOfManyRuns) {
    TempDir dir;
    for (const char* folder : {"src1", "src1/in", "src2", "src2/sub", "j"})
        ASSERT_EQ(mkdir((dir / folder).c_str(), 0777), 0);
    const std::vector<std::pair<std::string, std::string>> files = {
        {"src1/x", "x.zel"}, {"src1/in/y", "in/y.zel"}, {"src2/z", "z.zel"}, {"src2/sub/w", "sub/w.zel"}};
    for (const auto& [source, output] : files) write_file(dir / source, "plain " + source);
    const std::string journal = dir / "j/journal";
    const std::vector<std::string> args = {"encode",   "src1", "src2",      "-o",   "dst",
                                           "--suffix", ".zel", "--journal", journal};
    const ChildResult first = zelkit(args, dir.path());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(unlink((dir / "dst/in/y.zel").c_str()), 0);
    std::string text = read_file(journal).value_or("");
    std::string z_done;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        if (text.compare(at, 7, "done\tz\t") == 0) z_done = text.substr(at, end + 1 - at);
    ASSERT_FALSE(z_done.empty()) << text;
    for (std::size_t i = 0; i < 2 * JOURNAL_RUN_LINES; ++i) text += claim_line("pad/n" + std::to_string(i)) + "\n";
    write_file(journal, text + z_done);

    std::vector<std::string> resume = args;
    resume.emplace_back("--resume");
    const ChildResult resumed = zelkit(resume, dir.path());
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("1 done, 3 skipped, 0 failed"), std::string::npos) << resumed.err;
    for (const auto& [source, output] : files)
        EXPECT_EQ(read_file(dir / ("dst/" + output)), test::encoded(test::KEY, "plain " + source)) << output;
    std::set<std::string> names;
    if (DIR* d = opendir((dir / "j").c_str())) {
        while (const dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "journal"}));
}

}  // namespace
}  // namespace zel
