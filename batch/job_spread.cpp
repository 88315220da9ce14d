#include "batch/job_spread.h"

#include <cstdint>
#include <string>
#include <utility>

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

bool take_from(JobRun& run, SpreadJob* job) {
    const std::size_t end = run.jobs.size();
    if (run.next.load(std::memory_order_relaxed) >= end) return false;
    const std::size_t taken = run.next.fetch_add(1);
    if (taken >= end) return false;
    // Each job is taken once: its taker may have it.
    job->index = run.first + taken;
    job->job = std::move(run.jobs[taken]);
    job->repeated = run.repeated[taken] != 0;
    return true;
}

std::size_t jobs_left(const JobRun& run) {
    const std::size_t next = run.next.load(std::memory_order_relaxed);
    return next < run.jobs.size() ? run.jobs.size() - next : 0;
}

bool next_from_source(JobSpread& spread, BatchJob* job) {
    if (spread.has_carried) {
        *job = std::move(spread.carried);
        spread.has_carried = false;
        return true;
    }
    if (spread.source_ended) return false;
    if (spread.source.next != nullptr && spread.source.next(spread.source.context, job)) return true;
    spread.source_ended = true;
    return false;
}

// One run read from the source and queued (spread.reading held): the jobs of one
// output folder, up to MAX_RUN_JOBS. The job past its end waits for the next.
void read_run(JobSpread& spread) {
    auto run = std::make_shared<JobRun>();
    run->first = spread.read;
    std::string destination, first;
    BatchJob job;
    while (run->jobs.size() < MAX_RUN_JOBS && next_from_source(spread, &job)) {
        whole_destination(job, &destination);
        if (run->jobs.empty()) {
            first = destination;
        } else if (!same_folder(first, destination)) {
            spread.carried = std::move(job);
            spread.has_carried = true;
            break;
        }
        ++spread.read;
        const bool repeated = spread.intake != nullptr && spread.intake(spread.intake_context, job);
        run->jobs.push_back(std::move(job));
        run->repeated.push_back(repeated ? 1 : 0);
    }
    const bool ended = spread.source_ended && !spread.has_carried;
    const std::lock_guard<std::mutex> guard(spread.lock);
    if (!run->jobs.empty()) spread.unstarted.push_back(std::move(run));
    spread.ended = ended;
}

// The next run read from the source (spread.reading held) unless one is queued or the
// source has ended: another worker may have read one while this one waited to read.
void read_run_if_wanted(JobSpread& spread) {
    bool wanted = false;
    {
        const std::lock_guard<std::mutex> guard(spread.lock);
        wanted = spread.unstarted.empty() && !spread.ended;
    }
    if (wanted) read_run(spread);
}

// A run for a worker whose own has none left: an unstarted one (read from the source
// where none is queued), else the started run with the most left; null when none has
// any.
std::shared_ptr<JobRun> another_run(JobSpread& spread) {
    for (;;) {
        std::shared_ptr<JobRun> run;
        bool read_next = false;
        {
            const std::lock_guard<std::mutex> guard(spread.lock);
            // Runs with none left go, so that the batch holds only those under way.
            std::shared_ptr<JobRun> fullest;
            std::size_t most = 0;
            for (std::size_t r = 0; r < spread.started.size();) {
                const std::size_t left = jobs_left(*spread.started[r]);
                if (left == 0) {
                    spread.started[r] = std::move(spread.started.back());
                    spread.started.pop_back();
                    continue;
                }
                if (left > most) {
                    most = left;
                    fullest = spread.started[r];
                }
                ++r;
            }
            if (spread.unstarted.empty() && spread.ended) return fullest;
            if (!spread.unstarted.empty()) {
                run = std::move(spread.unstarted.front());
                spread.unstarted.pop_front();
                spread.started.push_back(run);
                read_next = spread.unstarted.empty() && !spread.ended;
            }
        }
        if (run != nullptr) {
            // The next run read ahead before this one's jobs, unless another worker is
            // reading already: a worker done with its run then finds one waiting, rather
            // than waiting for a folder to be read.
            if (read_next) {
                const std::unique_lock<std::mutex> reading(spread.reading, std::try_to_lock);
                if (reading.owns_lock()) read_run_if_wanted(spread);
            }
            return run;
        }
        const std::lock_guard<std::mutex> reading(spread.reading);
        read_run_if_wanted(spread);
    }
}

}  // namespace

std::size_t read_ahead(JobSpread& spread, std::size_t jobs) {
    const std::lock_guard<std::mutex> reading(spread.reading);
    for (;;) {
        {
            const std::lock_guard<std::mutex> guard(spread.lock);
            if (spread.ended) break;
        }
        if (spread.read > jobs) break;
        read_run(spread);
    }
    return spread.read;
}

bool spread_read_all(JobSpread& spread) {
    const std::lock_guard<std::mutex> guard(spread.lock);
    return spread.ended;
}

bool next_job(JobSpread& spread, SpreadCursor* cursor, SpreadJob* job) {
    for (;;) {
        if (cursor->run != nullptr && take_from(*cursor->run, job)) return true;
        cursor->run = another_run(spread);
        if (cursor->run == nullptr) return false;
    }
}

std::size_t read_to_the_end(JobSpread& spread) {
    const std::lock_guard<std::mutex> reading(spread.reading);
    BatchJob job;
    while (next_from_source(spread, &job)) ++spread.read;
    const std::lock_guard<std::mutex> guard(spread.lock);
    spread.ended = true;
    return spread.read;
}

}  // namespace zel
