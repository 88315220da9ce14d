// The order a batch's workers take their jobs in: every job once, the list's order for
// one worker, and workers in folders of their own while there are folders no one has
// started.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "batch/job_spread.h"

namespace zel {
namespace {

std::vector<BatchJob> jobs_in(const std::vector<std::pair<std::string, std::size_t>>& folders) {
    std::vector<BatchJob> jobs;
    for (const auto& [folder, count] : folders)
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = (folder.empty() ? "" : folder + "/") + "f" + std::to_string(i);
            jobs.push_back({"src/" + name, name});
        }
    return jobs;
}

std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// A list given one job at a time, as a walk gives them, counting what it gave.
void plan_spread(ListedJobs* list, JobSpread* spread) { spread->source = listed_source(list); }

bool next_job(JobSpread& spread, SpreadCursor* cursor, std::size_t* index) {
    SpreadJob job;
    if (!next_job(spread, cursor, &job)) return false;
    *index = job.index;
    return true;
}

const struct {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> folders;
} LISTS[] = {
    {"no jobs", {}},
    {"one job", {{"a", 1}}},
    {"names without a folder", {{"", 5}}},
    {"several folders, uneven", {{"a", 3}, {"a/b", 40}, {"c", 1}, {"d", 7}}},
    {"one folder longer than a run", {{"big", 2 * MAX_RUN_JOBS + 3}, {"small", 2}}},
};

TEST(JobSpread, EveryJobOnceAndOneWorkerInTheListsOrder) {
    for (const auto& list : LISTS) {
        SCOPED_TRACE(list.name);
        const std::vector<BatchJob> jobs = jobs_in(list.folders);
        for (const std::size_t workers : {1, 2, 3, 16}) {
            SCOPED_TRACE(workers);
            JobSpread spread;
            ListedJobs listed{&jobs};
            plan_spread(&listed, &spread);
            std::vector<SpreadCursor> cursors(workers);
            std::vector<std::size_t> taken;
            // The workers in turn, one job each, until none is left for any.
            for (bool any = true; any;) {
                any = false;
                for (SpreadCursor& cursor : cursors) {
                    std::size_t index = 0;
                    if (!next_job(spread, &cursor, &index)) continue;
                    taken.push_back(index);
                    any = true;
                }
            }
            ASSERT_EQ(taken.size(), jobs.size());
            EXPECT_EQ(std::set<std::size_t>(taken.begin(), taken.end()).size(), jobs.size());
            if (workers == 1) {
                for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
            }
            EXPECT_EQ(read_to_the_end(spread), jobs.size());
        }
    }
}

TEST(JobSpread, WorkersKeepToFoldersOfTheirOwnWhileThereAreUnstartedOnes) {
    const std::vector<BatchJob> jobs = jobs_in({{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}, {"e", 10}});
    JobSpread spread;
    ListedJobs listed{&jobs};
    plan_spread(&listed, &spread);
    std::vector<SpreadCursor> cursors(4);
    // Four workers in turn: as long as one folder is unstarted no two share a folder.
    for (int round = 0; round < 10; ++round) {
        std::set<std::string> folders;
        for (SpreadCursor& cursor : cursors) {
            std::size_t index = 0;
            ASSERT_TRUE(next_job(spread, &cursor, &index));
            folders.insert(folder_of(jobs[index].destination));
        }
        EXPECT_EQ(folders.size(), 4u) << "round " << round;
    }
    // Then the one who finishes first takes the fifth folder; the rest join it at the end.
    std::size_t index = 0;
    ASSERT_TRUE(next_job(spread, &cursors[0], &index));
    EXPECT_EQ(folder_of(jobs[index].destination), "e/");
}

TEST(JobSpread, ThreadsDrainingTogetherTakeEachJobOnce) {
    const std::vector<BatchJob> jobs = jobs_in({{"a", 3000}, {"b", 17}, {"c/d", 999}, {"e", 1}});
    JobSpread spread;
    ListedJobs listed{&jobs};
    plan_spread(&listed, &spread);
    std::vector<std::vector<std::size_t>> taken(8);
    std::vector<std::thread> threads;
    for (auto& mine : taken)
        threads.emplace_back([&spread, &mine] {
            SpreadCursor cursor;
            std::size_t index = 0;
            while (next_job(spread, &cursor, &index)) mine.push_back(index);
        });
    for (std::thread& t : threads) t.join();
    std::vector<int> times(jobs.size());
    for (const auto& mine : taken)
        for (const std::size_t i : mine) ++times[i];
    EXPECT_EQ(std::count(times.begin(), times.end(), 1), std::ptrdiff_t(jobs.size()));
}

// The source is read a run at a time as the workers need runs: never more than a run
// for each worker (and one) ahead of what they took, and only the runs under way held, however
// long the list.
TEST(JobSpread, ReadsTheSourceOnlyARunAheadOfEachWorker) {
    const std::vector<BatchJob> jobs =
        jobs_in({{"a", 5 * MAX_RUN_JOBS}, {"b", 3}, {"c", 700}, {"d", 1}, {"e", 4 * MAX_RUN_JOBS + 1}, {"f", 9}});
    for (const std::size_t workers : {1, 3}) {
        SCOPED_TRACE(workers);
        JobSpread spread;
        ListedJobs listed{&jobs};
        plan_spread(&listed, &spread);
        std::vector<SpreadCursor> cursors(workers);
        std::size_t taken = 0, most_ahead = 0, most_runs = 0;
        for (bool any = true; any;) {
            any = false;
            for (SpreadCursor& cursor : cursors) {
                std::size_t index = 0;
                if (!next_job(spread, &cursor, &index)) continue;
                ++taken;
                any = true;
                most_ahead = std::max(most_ahead, listed.given - taken);
                // The runs taken out whole are let go: a worker's own and one the
                // next worker may join, no more.
                const std::lock_guard<std::mutex> guard(spread.lock);
                most_runs = std::max(most_runs, spread.started.size());
            }
        }
        EXPECT_EQ(taken, jobs.size());
        EXPECT_LE(most_runs, workers + 1);
        // A run and the job read past its end, for each worker and one read ahead.
        EXPECT_LE(most_ahead, (workers + 1) * (MAX_RUN_JOBS + 1));
    }
}

// Stopped early, the rest of the source is still counted, and only once.
TEST(JobSpread, ReadToTheEndCountsWhatWasNeverTaken) {
    const std::vector<BatchJob> jobs = jobs_in({{"a", 10}, {"b", MAX_RUN_JOBS + 7}, {"c", 2}});
    JobSpread spread;
    ListedJobs listed{&jobs};
    plan_spread(&listed, &spread);
    SpreadCursor cursor;
    std::size_t index = 0;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(next_job(spread, &cursor, &index));
    EXPECT_EQ(read_to_the_end(spread), jobs.size());
    EXPECT_EQ(listed.given, jobs.size());
}

}  // namespace
}  // namespace zel
