#include "batch/job_spread.h"

#include <cstdint>
#include <string>

#include "platform/tree.h"

namespace zel {

namespace {

// The length of path's folder part, its last separator included.
std::size_t folder_length(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && !is_path_separator(path[end - 1])) --end;
    return end;
}

bool same_folder(const std::string& a, const std::string& b) {
    const std::size_t n = folder_length(a);
    return n == folder_length(b) && a.compare(0, n, b, 0, n) == 0;
}

bool take_from(JobRun& run, std::size_t* index) {
    if (run.next.load(std::memory_order_relaxed) >= run.end) return false;
    const std::size_t taken = run.next.fetch_add(1);
    if (taken >= run.end) return false;
    *index = taken;
    return true;
}

// The started run with the most jobs left; run_count when none has any.
std::size_t fullest_run(const JobSpread& spread) {
    std::size_t best = spread.run_count, most = 0;
    for (std::size_t r = 0; r < spread.run_count; ++r) {
        const std::size_t next = spread.runs[r].next.load(std::memory_order_relaxed);
        const std::size_t left = next < spread.runs[r].end ? spread.runs[r].end - next : 0;
        if (left > most) {
            most = left;
            best = r;
        }
    }
    return best;
}

}  // namespace

void plan_spread(const std::vector<BatchJob>& jobs, JobSpread* spread) {
    std::vector<std::size_t> starts;
    std::string destination, previous;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        whole_destination(jobs[i], &destination);
        if (starts.empty() || i - starts.back() >= MAX_RUN_JOBS || !same_folder(destination, previous))
            starts.push_back(i);
        destination.swap(previous);
    }
    spread->run_count = starts.size();
    spread->runs = std::make_unique<JobRun[]>(starts.size());
    for (std::size_t r = 0; r < starts.size(); ++r) {
        spread->runs[r].next.store(starts[r], std::memory_order_relaxed);
        spread->runs[r].end = r + 1 < starts.size() ? starts[r + 1] : jobs.size();
    }
    spread->next_run.store(0, std::memory_order_relaxed);
}

bool next_job(JobSpread& spread, SpreadCursor* cursor, std::size_t* index) {
    for (;;) {
        if (cursor->run < spread.run_count && take_from(spread.runs[cursor->run], index)) return true;
        std::size_t fresh = spread.next_run.load(std::memory_order_relaxed);
        if (fresh < spread.run_count) fresh = spread.next_run.fetch_add(1);
        cursor->run = fresh < spread.run_count ? fresh : fullest_run(spread);
        if (cursor->run >= spread.run_count) return false;
    }
}

}  // namespace zel
