#pragma once
// The order in which a batch's workers take its jobs. Jobs come in tree order, and
// workers that all take the next job of one list all work in one folder at once,
// where creating and naming files queue on the folder. Cut into runs of one output
// folder each, the jobs spread instead: a worker keeps to its run, takes a run no
// one has started when it is done, and only once every run is started joins the run
// with the most left, so that the work still ends evenly.
//
// The runs are read from the batch's source as workers ask for them, so that the
// batch holds the runs under way (about one a worker, and what was read ahead), never
// the whole list: a tree of any size is walked in the memory of its folders under way.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "batch/engine.h"

namespace zel {

// A run is cut short at this many jobs, so that a folder of very many files still
// spreads over the workers.
inline constexpr std::size_t MAX_RUN_JOBS = 256;

struct JobRun {
    std::vector<BatchJob> jobs;          // fixed once the run is handed out
    std::vector<std::uint8_t> repeated;  // the jobs whose output an earlier job has
    std::size_t first = 0;               // the batch's ordinal of jobs[0]
    std::atomic<std::size_t> next{0};
};

// What the spread sees of each job it reads, in the source's order, before the job's
// run is handed out; true when an earlier job has the job's output.
using IntakeFn = bool (*)(void* context, const BatchJob& job);

struct JobSpread {
    JobSource source;
    IntakeFn intake = nullptr;
    void* intake_context = nullptr;

    std::mutex reading;  // held while a run is read from the source; guards the four below
    BatchJob carried;    // read past the end of the last run: the first of the next
    bool has_carried = false;
    bool source_ended = false;
    std::size_t read = 0;  // jobs read from the source

    std::mutex lock;  // guards the three below
    std::deque<std::shared_ptr<JobRun>> unstarted;
    std::vector<std::shared_ptr<JobRun>> started;  // those that may have jobs left
    bool ended = false;                            // the source has ended, its last run is in unstarted
};

// Where one worker is: the run it takes its jobs from.
struct SpreadCursor {
    std::shared_ptr<JobRun> run;
};

struct SpreadJob {
    std::size_t index = 0;  // the job's ordinal in the batch
    BatchJob job;
    bool repeated = false;
    // A job given again (run again for want of open files) has its whole paths, and
    // the folders it was read with here.
    std::shared_ptr<const JobFolders> walked_folders = nullptr;
};

// Runs read ahead until more than `jobs` jobs are read or the source ends; the jobs read.
std::size_t read_ahead(JobSpread& spread, std::size_t jobs);

// Whether the source has ended, every job of it read.
bool spread_read_all(JobSpread& spread);

// The next job for the worker at cursor; false when every job is taken. Each job is
// handed out once, and with one worker they come in the source's order.
bool next_job(JobSpread& spread, SpreadCursor* cursor, SpreadJob* job);

// The jobs the source has not given yet read and counted, as nothing more will run:
// the jobs read in all.
std::size_t read_to_the_end(JobSpread& spread);

}  // namespace zel
