#pragma once
// The order in which a batch's workers take its jobs. Jobs come in tree order, and
// workers that all take the next job of one list all work in one folder at once,
// where creating and naming files queue on the folder. Cut into runs of one output
// folder each, the jobs spread instead: a worker keeps to its run, takes a run no
// one has started when it is done, and only once every run is started joins the run
// with the most left, so that the work still ends evenly.
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "batch/engine.h"

namespace zel {

// A run is cut short at this many jobs, so that a folder of very many files still
// spreads over the workers.
inline constexpr std::size_t MAX_RUN_JOBS = 256;

struct JobRun {
    std::size_t end = 0;
    std::atomic<std::size_t> next{0};
};

struct JobSpread {
    std::unique_ptr<JobRun[]> runs;
    std::size_t run_count = 0;
    std::atomic<std::size_t> next_run{0};
};

// Where one worker is: the run it takes its jobs from.
struct SpreadCursor {
    std::size_t run = SIZE_MAX;
};

void plan_spread(const std::vector<BatchJob>& jobs, JobSpread* spread);

// The next job for the worker at cursor; false when every job is taken. Each job is
// handed out once, and with one worker they come in the list's order.
bool next_job(JobSpread& spread, SpreadCursor* cursor, std::size_t* index);

}  // namespace zel
