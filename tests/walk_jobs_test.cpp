// A walked tree's jobs hold each folder's paths once and their own names only: the
// whole paths, the journal's names and the batch's outputs must be what whole paths
// held per job gave, for names that share all but their ends, names too long to be
// held in place, and deep trees.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "batch/engine.h"
#include "tests/reference_encoding.h"
#include "tests/temp_dir.h"
#include "zelkit/tree_jobs.h"

namespace zel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

struct Outcomes {
    std::map<std::string, std::pair<std::string, int>> by_source;  // destination, status
};

void record(void* context, const BatchResult& r) {
    static_cast<Outcomes*>(context)->by_source[r.source] = {r.destination, r.status};
}

TEST(WalkJobs, SharedFoldersGiveTheWholePathsTheJournalNamesAndTheOutputs) {
    TempDir dir;
    std::string deep = "src";
    std::vector<std::string> folders{"src"};
    for (int level = 0; level < 12; ++level) folders.push_back(deep += "/level-" + std::to_string(level));
    for (const std::string& folder : folders) ASSERT_EQ(mkdir((dir / folder).c_str(), 0777), 0);
    // Below src: names that differ only late, one a prefix of others, some longer than
    // a string holds in place; and one file at every depth.
    std::vector<std::string> files{"name", "name-0001", "name-0002", "a-name-long-enough-to-need-an-allocation-0001",
                                   "a-name-long-enough-to-need-an-allocation-0002"};
    for (std::size_t i = 1; i < folders.size(); ++i) files.push_back(folders[i].substr(4) + "/file");
    files.push_back(folders.back().substr(4) + "/name-0001");
    std::map<std::string, std::string> expected;  // whole source -> whole destination
    for (const std::string& file : files) {
        write_file(dir / ("src/" + file), "plain bytes of " + file);
        expected[dir / ("src/" + file)] = dir / ("dst/" + file + ".zel");
    }
    JobPlan plan;
    plan.destination = dir / "dst";
    plan.suffix = ".zel";
    plan.rule = SuffixRule::add;
    JobList list;
    add_source(plan, dir / "src", &list);
    ASSERT_EQ(list.jobs.size(), files.size());
    EXPECT_TRUE(list.passed.empty());

    std::map<const JobFolders*, std::set<std::string>> by_folders;
    for (const BatchJob& job : list.jobs) {
        const BatchJob whole = whole_job(job);
        ASSERT_EQ(expected.count(whole.source), 1u) << whole.source;
        EXPECT_EQ(whole.destination, expected[whole.source]);
        const std::string below = whole.source.substr((dir / "src/").size());
        EXPECT_EQ(journal_source(whole), below);
        EXPECT_EQ(journal_output(whole), below + ".zel");
        // Each job holds its own name, its folder's paths shared.
        ASSERT_NE(job.folders, nullptr) << below;
        EXPECT_EQ(job.source.find('/'), std::string::npos) << job.source;
        EXPECT_EQ(job.folders->source + job.source, whole.source);
        by_folders[job.folders.get()].insert(whole.source.substr(0, whole.source.rfind('/')));
    }
    // One shared record a folder, and a folder in one record.
    EXPECT_EQ(by_folders.size(), folders.size());
    for (const auto& [shared, in] : by_folders) EXPECT_EQ(in.size(), 1u);

    BatchSettings settings;
    for (std::size_t i = 0; i < 8; ++i) settings.key[i] = std::uint8_t(0x11 * i);
    settings.journal = dir / "journal";
    settings.threads = 3;
    Outcomes first;
    settings.on_result = record;
    settings.context = &first;
    BatchSummary summary;
    ASSERT_EQ(run_batch(settings, list.jobs, &summary), BATCH_DONE);
    EXPECT_EQ(summary.done, files.size());
    ASSERT_EQ(first.by_source.size(), files.size());
    for (const auto& [source, destination] : expected) {
        EXPECT_EQ(first.by_source[source], std::make_pair(destination, int(BATCH_DONE)));
        const std::string plain = read_file(source).value_or("?");
        const std::vector<std::uint8_t> encoded =
            test::reference_encoding(std::vector<std::uint8_t>(plain.begin(), plain.end()), settings.key);
        EXPECT_EQ(read_file(destination), std::string(encoded.begin(), encoded.end())) << destination;
    }

    // A resume passes over all but the file changed since, one whose name only its end
    // tells apart from others'.
    const std::string changed = dir / "src/name-0002";
    write_file(changed, "changed, and longer than it was");
    settings.resume = true;
    Outcomes again;
    settings.context = &again;
    ASSERT_EQ(run_batch(settings, list.jobs, &summary), BATCH_DONE);
    EXPECT_EQ(summary.done, 1u);
    EXPECT_EQ(summary.skipped, files.size() - 1);
    for (const auto& [source, destination] : expected)
        EXPECT_EQ(again.by_source[source],
                  std::make_pair(destination, int(source == changed ? BATCH_DONE : BATCH_SKIPPED)));
}

std::vector<std::string> sources_below(const std::string& root, TreeWalk* walk, std::size_t most = SIZE_MAX) {
    std::vector<std::string> got;
    BatchJob job;
    while (got.size() < most && next_walk_job(walk, &job)) {
        std::string source;
        whole_source(job, &source);
        got.push_back(source.substr(root.size() + 1));
    }
    return got;
}

void keep_passed(void* context, const Passed& p) { static_cast<std::vector<std::string>*>(context)->push_back(p.path); }

// The walk gives a folder's files first, in byte order of their names, then its
// folders in that order, each whole before the next: names that sort one way bytewise
// and another by parts ("a b", "a.c" and "a-" around the folder "a") keep that order.
// A folder is read only when the walk comes to it: a file made in it after the walk
// began is met, one made in a folder already read is not.
TEST(WalkJobs, JobsComeInWalkOrderAndAFolderIsReadWhenTheWalkComesToIt) {
    TempDir dir;
    for (const char* folder : {"src", "src/a", "src/a/z", "src/a-", "src/a.d", "src/\xc3\xa9"})
        ASSERT_EQ(mkdir((dir / folder).c_str(), 0777), 0);
    for (const char* file : {"a b", "a.c", "b", "a/x", "a/z/w", "a/y y", "a-/y", "a.d/q", "\xc3\xa9/e", "\x7f"})
        write_file(dir / ("src/" + std::string(file)), file);
    symlink("b", (dir / "src/a/link").c_str());
    BatchSources sources;
    sources.plan.destination = dir / "dst";
    sources.paths.push_back(dir / "src");
    std::vector<std::string> passed;
    TreeWalk walk;
    start_walk(sources, keep_passed, &passed, &walk);
    const std::vector<std::string> first = sources_below(dir / "src", &walk, 4);
    EXPECT_EQ(first, (std::vector<std::string>{"a b", "a.c", "b", "\x7f"}));
    write_file(dir / "src/a-/new", "made while the walk goes");
    write_file(dir / "src/late", "made in a folder read already");
    EXPECT_EQ(sources_below(dir / "src", &walk),
              (std::vector<std::string>{"a/x", "a/y y", "a/z/w", "a-/new", "a-/y", "a.d/q", "\xc3\xa9/e"}));
    EXPECT_EQ(passed, std::vector<std::string>{dir / "src/a/link"});
    // All at once, the same order.
    JobList list;
    add_source(sources.plan, dir / "src", &list);
    ASSERT_EQ(list.jobs.size(), 12u);
    EXPECT_EQ(whole_job(list.jobs[3]).source, dir / "src/late");
    EXPECT_EQ(whole_job(list.jobs[11]).source, dir / "src/\xc3\xa9/e");
}

// Jobs made as the engine asks for them, none kept: sources that do not exist, so
// that each job is settled at once.
struct MadeJobs {
    std::string folder;
    std::size_t count = 0, given = 0;
};

bool next_made(void* context, BatchJob* job) {
    auto* made = static_cast<MadeJobs*>(context);
    if (made->given == made->count) return false;
    const std::string name = "f" + std::to_string(made->given / 100) + "/" + std::to_string(made->given % 100);
    *job = {made->folder + "/no-such/" + name, made->folder + "/out/" + name};
    ++made->given;
    return true;
}

struct Indexes {
    std::vector<int> seen;
};

void count_index(void* context, const BatchResult& r) {
    auto& seen = static_cast<Indexes*>(context)->seen;
    if (r.index < seen.size()) ++seen[r.index];
}

// The engine holds a window of a streamed source's jobs, bounded by its workers
// whatever the source's length; every job still gets its one result, by its ordinal.
TEST(StreamedJobs, TheEngineHoldsAWindowOfTheSourceNotTheWholeOfIt) {
    TempDir dir;
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        MadeJobs made{dir.path(), 30'000};
        JobSource source;
        source.next = next_made;
        source.context = &made;
        source.distinct_outputs = true;
        BatchSettings settings;
        settings.threads = threads;
        Indexes indexes;
        indexes.seen.assign(made.count, 0);
        settings.on_result = count_index;
        settings.context = &indexes;
        BatchSummary summary;
        ASSERT_EQ(run_batch(settings, source, &summary), BATCH_DONE);
        EXPECT_EQ(summary.failed, made.count);
        EXPECT_EQ(std::count(indexes.seen.begin(), indexes.seen.end(), 1), std::ptrdiff_t(made.count));
        // A run for each worker and one read ahead, and the results waiting for the
        // committing thread (1,024 at most, and a group's and the workers' on their way:
        // four groups each, of results with nothing written, as these are).
        EXPECT_GT(summary.most_jobs_held, 0u);
        EXPECT_LE(summary.most_jobs_held, (threads + 1) * 257u + 1024 + threads * 256 + 64);
    }
}

}  // namespace
}  // namespace zel
