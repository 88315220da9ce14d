#pragma once
// The batch engine: (source, destination) jobs run by a number of threads,
// one file a thread at a time (a large file through the chunk passes), every output
// whole before it has its name, the syncs of many outputs and their journal lines
// made together, and a result for every job handed back as it is settled. The
// program and the C API drive the same engine.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/block_cipher.h"

namespace zel {

enum class BatchMode { encode, decode, rekey, verify };

// Per-job results, beyond the library's statuses (0-3, the same numbers).
enum BatchStatus : int {
    BATCH_DONE = 0,
    BATCH_CANNOT_OPEN = 1,
    BATCH_REFUSED = 2,
    BATCH_FAILED = 3,
    BATCH_SKIPPED = 16,    // the journal shows it done and it still is (resume)
    BATCH_EXISTS = 17,     // the output exists and is not the batch's own
    BATCH_DIFFERS = 18,    // verify: the encoding is not that of the plain file
    BATCH_WRONG_KEY = 19,  // decode, rekey: the key does not fit the encoding (or it is damaged)
    BATCH_NOT_FILE = 20,   // a symbolic link, a device, a FIFO or a socket: skipped
    // What run_batch refuses before it writes anything, on a resume.
    BATCH_OTHER_KEY = 21,        // the journal's batch had another key (or new key)
    BATCH_OTHER_OPTIONS = 22,    // the journal's batch had another mode or options
    BATCH_EARLIER_JOURNAL = 23,  // the journal is of an earlier version, without its first line
};

struct JournalState;

// The folders that the jobs of one walked folder share, so that a tree's jobs hold
// each folder's paths once and their own names only.
struct JobFolders {
    std::string source, destination;  // each with its last separator
    // A resume's records of this folder (batch/journal_folders.h), which its jobs are
    // looked up in instead of the whole journal's state; null for none.
    std::shared_ptr<const JournalState> journal = nullptr;
};

struct BatchJob {
    // The paths; with folders, only what follows folders->source and ->destination.
    std::string source;
    std::string destination;
    // The journal names the job by the parts of the two paths from these places on
    // (their paths below SRC and DST, where the caller knows them), so that a batch
    // resumes whatever folder it is started from, and after its trees have moved.
    // They count in the whole paths.
    std::uint32_t source_name_at = 0, destination_name_at = 0;
    std::shared_ptr<const JobFolders> folders = nullptr;
};

// The whole paths, written over *path.
void whole_source(const BatchJob& job, std::string* path);
void whole_destination(const BatchJob& job, std::string* path);
// The job with its whole paths and no shared folders.
BatchJob whole_job(const BatchJob& job);

// The journal's names of a job with whole paths.
inline std::string_view journal_source(const BatchJob& job) {
    return std::string_view(job.source).substr(job.source_name_at);
}
inline std::string_view journal_output(const BatchJob& job) {
    return std::string_view(job.destination).substr(job.destination_name_at);
}

// Where a batch takes its jobs from, a few at a time as its workers need them, so that
// it holds a window of them, not the list (a walk gives its tree's jobs as it goes).
struct JobSource {
    // The next job into *job; false once there are no more. Called from one thread at
    // a time, not always the same.
    bool (*next)(void* context, BatchJob* job) = nullptr;
    void* context = nullptr;
    // No two of its jobs have one output (one walked tree, one file): the batch need
    // not remember the outputs it has seen to find a job whose output an earlier has.
    bool distinct_outputs = false;
    // Entries the source met and made no job of for a fault (a folder it could not
    // read), counted by it as it goes: a batch with any keeps its journal.
    const std::uint64_t* failures = nullptr;
};

// A list's jobs as a source, in the list's order; `given` counts those it gave.
struct ListedJobs {
    const std::vector<BatchJob>* jobs = nullptr;
    std::size_t given = 0;
};
JobSource listed_source(ListedJobs* list);

struct BatchResult {
    std::size_t index;  // of the job in the source's order
    const char* source;
    const char* destination;
    int status;          // a BatchStatus
    const char* reason;  // a few words; "" when done
    std::uint64_t source_size;
    std::int64_t source_modified_ns;
    std::uint64_t output_size;
    const char* journal_line;  // the line written for it, without its newline; "" for none
};

using BatchResultFn = void (*)(void* context, const BatchResult& result);

struct BatchSettings {
    BatchMode mode = BatchMode::encode;
    KeySetting key{};
    KeySetting new_key{};  // rekey
    unsigned threads = 0;  // 0: the usable processors
    std::string journal;   // empty: none
    // What else made the outputs, for the journal's first line (zelkit: the suffix).
    std::string journal_options;
    bool resume = false;  // skip what the journal shows done and still true
    // Resuming, every job brings its folder's records of the journal (JobFolders::
    // journal), so that the whole journal's state is not read into memory.
    bool jobs_bring_journal = false;
    bool force = false;      // replace outputs that exist
    bool fail_fast = false;  // stop taking jobs after the first failure
    // Remove the journal once nothing is left to resume: every job done, skipped or
    // left out, none failed or not started.
    bool drop_finished_journal = false;
    // Decoding: a file whose last block's padding shows that the key does not fit is
    // refused (BATCH_WRONG_KEY) rather than decoded to wrong bytes; off, it is decoded
    // regardless (a damaged file, its good part wanted).
    bool check_key = true;
    BatchResultFn on_result = nullptr;
    void* context = nullptr;
    // Set from anywhere, a signal handler too: no further job starts, the jobs under way
    // stop at their next piece, and outputs not yet named are dropped; those are not
    // started, as far as results and the summary go.
    const std::atomic<bool>* cancel = nullptr;
    // The source bytes the batch has gone through, files under way included (a progress
    // line reads it as it moves); each job settled has added its source's size in all.
    std::atomic<std::uint64_t>* bytes_seen = nullptr;
};

struct BatchSummary {
    std::uint64_t done = 0, skipped = 0, failed = 0, not_files = 0, not_started = 0;
    std::uint64_t bytes_in = 0, bytes_out = 0;
    // The most jobs the batch held at once: read from the source and not yet settled.
    std::uint64_t most_jobs_held = 0;
};

// BATCH_DONE when the batch ran (whatever its jobs gave: see the summary),
// BATCH_CANNOT_OPEN when the journal cannot be read or opened, BATCH_FAILED when no
// thread can be started; resuming, BATCH_OTHER_KEY, BATCH_OTHER_OPTIONS or
// BATCH_EARLIER_JOURNAL when the journal's batch is not this one. A run that does not
// resume starts the journal again unless its first line is this batch's. Results come from one
// thread at a time, in the order they are settled; a job's result comes only after its
// output is durable, has its name, and its journal line is durable.
int run_batch(const BatchSettings& settings, const JobSource& source, BatchSummary* summary);
// The same over a list held whole (the C API's).
int run_batch(const BatchSettings& settings, const std::vector<BatchJob>& jobs, BatchSummary* summary);

// What runs stopped at the wrong moment (killed between a link and a rename, or where
// the system has no unnamed files) left beside the jobs' outputs: the hidden names of
// pending files for those outputs, and only those, removed (one listing a folder; a
// running writer's file stays). run_batch does it for each job before the job's run
// is handed to a worker.
void remove_left_pending_names(const std::vector<BatchJob>& jobs);

// What run_batch would refuse settings' journal for, as its status (BATCH_DONE when
// nothing), found with nothing written or made: a caller asks before it makes DST, so
// that a refused batch leaves no folder behind.
int check_batch_journal(const BatchSettings& settings);

// A file large enough to take several threads by itself.
inline constexpr std::uint64_t LARGE_FILE_BYTES = 16 << 20;

}  // namespace zel
