#include "batch/engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "batch/file_work.h"
#include "batch/job_spread.h"
#include "batch/journal.h"
#include "batch/worker_fit.h"
#include "filecodec/format.h"
#include "filecodec/key_fit.h"
#include "filecodec/passes.h"
#include "filecodec/worker_pool.h"
#include "platform/cpu.h"
#include "platform/staged_output.h"
#include "platform/thread.h"
#include "platform/tree.h"

namespace zel {

namespace {

// A group's outputs are synced, named and journalled together: this many at most, or
// what settled within GROUP_WAIT of the group's start. Settled outputs hold their
// handles until their group is done, so workers wait while MAX_WAITING of them do (or
// fewer, as the process's limit on open files allows): open files stay bounded
// whatever the batch.
constexpr std::size_t GROUP_FILES = 64;
constexpr std::size_t MAX_WAITING = 128;
// Results of any kind wait for the committing thread only up to this many, so that
// workers faster than it (a resumed batch, whose jobs are mostly looks at names) hold
// memory in proportion to themselves, not to the batch.
constexpr std::size_t MAX_SETTLED = 1024;
// A worker hands its small outputs over a few at a time (settle, below).
constexpr std::size_t HAND_OVER_OUTPUTS = 8;
// A pending output holds three descriptors at most (its file twice and its folder); a
// worker also its input and, verifying, the encoded file, and the outputs it has not
// handed over yet; the process some of its own.
constexpr unsigned FILES_PER_OUTPUT = 3, FILES_PER_WORKER = 2 + HAND_OVER_OUTPUTS * FILES_PER_OUTPUT,
                   FILES_OF_THE_PROCESS = 16;
constexpr auto GROUP_WAIT = std::chrono::milliseconds(20);
constexpr unsigned MAX_WORKERS = 256;

constexpr char CHANGED_REASON[] = "changed while it was read";
constexpr char TOO_MANY_FILES_REASON[] =
    "too many open files: the limit on open files (ulimit -n) is too low even for one file at a time";

// A job that a cancel stopped, or whose output it dropped: no result, no journal line.
constexpr int BATCH_STOPPED = -1;

// An output folder held open for the outputs staged in it, closed once the last of
// them, and the worker, are done with it.
struct SharedFolder {
    OutputFolder folder;
    SharedFolder() = default;
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;
    ~SharedFolder() { close_output_folder(&folder); }
};

// The output folder a worker is in. One that it made itself was empty then, and only
// this batch names files in it since (each name once), so that an output's name is
// not looked up first: were it taken all the same, the naming would refuse it.
struct WorkerFolder {
    std::string path;
    std::shared_ptr<SharedFolder> open;
    bool made = false;
};

// A folder a worker looks names up in, held open while its jobs stay in it.
struct LookFolder {
    std::string prefix;  // the paths of its names up to the name
    FileHandle handle = NO_FILE;
    bool tried = false;
};

FileHandle look_folder(LookFolder* folder, const std::string& path) {
    // Most jobs are in the folder of the one before: compared in place, not made anew.
    const std::size_t name = last_name_start(path);
    if (folder->tried && folder->prefix.size() == name && path.compare(0, name, folder->prefix) == 0)
        return folder->handle;
    close_quietly(folder->handle);
    folder->prefix.assign(path, 0, name);
    folder->handle = open_folder_for_looks(folder_part(path).c_str());
    folder->tried = true;
    return folder->handle;
}

// What a worker keeps from one job to the next.
struct WorkerState {
    FileWork work;
    WorkerFolder folder;
    SpreadCursor cursor;
    LookFolder sources, outputs;  // a resume's looks at names, a folder at a time
    BatchJob whole;               // the job's whole paths, made anew in place for each
};

struct Settled {
    std::size_t index = 0;
    int status = BATCH_DONE;
    const char* reason = "";
    EntryInfo source;
    std::uint64_t output_size = 0;
    bool has_output = false;
    bool replace = false;
    FileIdentity replaces;  // when replacing: the file that has the name now
    StagedOutput staged;
    std::shared_ptr<SharedFolder> folder;  // where staged is
    // It failed for want of open files (EMFILE), not for a fault of its own: it runs
    // again once the batch holds fewer (rerun_short_of_files).
    bool short_of_files = false;
    // Another job has its output: the journal's names (below SRC and DST) would be
    // that job's too, so no line is written for it, lest it take back that job's.
    bool repeated = false;
    // The job as it was read (with its folders, or whole paths): the batch holds jobs
    // under way only. Its whole paths are made where they are needed, in buffers kept
    // by the thread (whole_paths), not held here: a resume's result is little more
    // than its paths, each made and freed on different threads. The folders its walk
    // gave it, where it had them, stay beside it (what else the walk knows of them).
    BatchJob job;
    std::shared_ptr<const JobFolders> job_folders;
};

// The job's whole paths: its own, or made over *spare from its folders'.
const BatchJob& whole_paths(const BatchJob& job, BatchJob* spare) {
    if (job.folders == nullptr) return job;
    whole_source(job, &spare->source);
    whole_destination(job, &spare->destination);
    spare->source_name_at = job.source_name_at;
    spare->destination_name_at = job.destination_name_at;
    return *spare;
}

// The results waiting for the committing thread, in the order they came: a ring
// that grows (to MAX_SETTLED at most, as settle allows) and is then reused, where a
// deque made and freed a block for each result (one is larger than a block), each on
// another thread than the one that made it.
struct SettledQueue {
    std::vector<Settled> ring;
    std::size_t head = 0, count = 0;

    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }
    Settled& front() { return ring[head]; }
    void pop_front() {
        head = (head + 1) % ring.size();
        --count;
    }
    void push_back(Settled&& r) {
        if (count == ring.size()) {
            std::vector<Settled> larger(std::max<std::size_t>(64, 2 * ring.size()));
            for (std::size_t i = 0; i < count; ++i) larger[i] = std::move(ring[(head + i) % ring.size()]);
            ring.swap(larger);
            head = 0;
        }
        ring[(head + count) % ring.size()] = std::move(r);
        ++count;
    }
};

struct OutputSlot {
    NameKey key;
};

// The hidden names of pending files left in one output folder: the folder is listed
// once for a run of jobs in it, and each job's are removed as the job is read.
struct LeftPending {
    std::string prefix;  // the folder's, with its last separator
    bool listed = false;
    std::vector<std::string> hidden;
    std::string path;  // a job's whole destination, reused
};

struct Engine {
    const BatchSettings* settings;
    Journal journal;
    unsigned processors = 1;  // the threads the batch may use
    std::size_t max_waiting = MAX_WAITING;

    // Workers are started as the files met call for them (fit_workers), up to
    // max_workers; with a thread count given, all of them at once.
    bool fitted = false;
    unsigned max_workers = 1;
    std::unique_ptr<Thread[]> threads;  // max_workers of them, the first `started` started
    std::atomic<unsigned> started_workers{0};
    std::atomic<bool> no_more_workers{false};
    // The jobs taken and the bytes of the files opened for them (each counted up to
    // LARGE_FILE_BYTES), whose mean the fit follows.
    std::atomic<std::uint64_t> files_met{0}, bytes_met{0};

    JobSpread spread;
    std::atomic<bool> stop{false};

    // The intake's (batch/job_spread.h), one thread at a time: the outputs of the jobs
    // read, where the source may repeat one; the left pending names of the folder read.
    bool remember_outputs = false;
    KeyTable<OutputSlot> outputs_seen;
    LeftPending left_pending;
    std::uint64_t most_held = 0;
    std::atomic<std::uint64_t> jobs_settled{0};  // the committing thread adds to it

    std::mutex lock;  // guards the seven below
    std::condition_variable settled_changed, room_changed;
    SettledQueue settled;
    std::size_t waiting_outputs = 0;
    unsigned workers_running = 0;
    std::size_t outputs_open = 0;  // settled with an output whose files are not closed yet
    unsigned takers = 0;           // workers that may still take a job
    std::deque<SpreadJob> retry;   // jobs given back by a worker that stopped for want of files
    unsigned waiting_for_room = 0;
    unsigned started = 0;  // workers started (mirrored in started_workers)

    BatchSummary summary;  // the committing thread's alone
    BatchJob committed;    // the committing thread's too: a result's whole paths
};

bool is_failure(int status) { return status != BATCH_DONE && status != BATCH_SKIPPED && status != BATCH_NOT_FILE; }

bool cancelled(const Engine& e) {
    return e.settings->cancel != nullptr && e.settings->cancel->load(std::memory_order_relaxed);
}

// No job starts once this holds; a job under way stops only for a cancel (see
// pass_stopped), so that a job started before a failure ends as it would on any
// number of threads.
bool stopped(const Engine& e) { return e.stop.load(std::memory_order_relaxed) || cancelled(e); }

// The one stop of a job's pass, whichever way its file goes.
bool pass_stopped(const void* context) { return cancelled(*static_cast<const Engine*>(context)); }

const char* pass_failure(PassStatus status) {
    switch (status) {
        case PassStatus::ok: return "";
        case PassStatus::read_failed: return "reading failed";
        case PassStatus::write_failed:
        case PassStatus::no_memory: return "writing failed";
        case PassStatus::differs: return "differs";
        case PassStatus::wrong_key: return WRONG_KEY_REASON;
        case PassStatus::input_short: return "reading failed";
        case PassStatus::stopped: return "stopped";
    }
    return "";
}

void fail(Settled& r, int status, const char* reason) {
    r.status = status;
    r.reason = reason;
}

// A failure that may be for want of open files rather than the file's own: asked at
// once, before another call of the thread can change the answer.
void fail_maybe_short(Settled& r, int status, const char* reason) {
    r.short_of_files = short_of_handles();
    return fail(r, status, reason);
}

// A file large enough to take several threads by itself gets the threads the batch
// does not need.
void share_threads(const Engine& e, const InputFile& in, WorkerState& worker) {
    const unsigned workers = std::max(1u, e.started_workers.load(std::memory_order_relaxed));
    worker.work.threads = in.size >= LARGE_FILE_BYTES ? std::max(1u, e.processors / workers) : 1;
    worker.work.stop = pass_stopped;
    worker.work.stop_context = &e;
}

PassStatus verify_job(const Engine& e, const BatchJob& job, const InputFile& plain, WorkerState& worker,
                      bool* short_of_files) {
    PassPlan plan;
    if (plan_encode(plain, &plan) != PlanStatus::ok) return PassStatus::differs;
    InputFile encoded;
    if (open_input(job.destination.c_str(), &encoded) != InputOpen::ok) {
        *short_of_files = short_of_handles();
        return PassStatus::read_failed;
    }
    share_threads(e, plain, worker);
    const PassStatus status = run_file_work(&worker.work, plan, NO_FILE, encoded.handle, encoded.size);
    close_quietly(encoded.handle);
    return status;
}

// The pass's plan (the header read once, the shape checked) and the output's size, or
// a refusal.
bool plan_job(const Engine& e, const InputFile& in, Settled& r, PassPlan* plan) {
    const BatchSettings& s = *e.settings;
    const PlanStatus planned = s.mode == BatchMode::encode ? plan_encode(in, plan) : plan_decode(in, plan);
    switch (planned) {
        case PlanStatus::ok: break;
        case PlanStatus::too_large: return fail(r, BATCH_REFUSED, "too large for the format"), false;
        case PlanStatus::malformed: return fail(r, BATCH_REFUSED, "not a well-formed encoding"), false;
        case PlanStatus::read_failed: return fail(r, BATCH_FAILED, "reading failed"), false;
    }
    // Padding that is not zero once decoded: the key is wrong, or the last block is
    // damaged; either way the output would be wrong bytes, with nothing to show it.
    // A decode of one chunk looks at it in its pass (run_file_work), where the last
    // block is read anyway; a longer one first reads the last block alone, so that a
    // wrong key does not cost the whole file's pass.
    const bool one_chunk = plan->body_bytes <= MAX_CHUNK_BYTES;
    if (s.mode == BatchMode::rekey || (s.mode == BatchMode::decode && s.check_key && !one_chunk)) {
        const KeyFit fit = key_fit(*plan, s.key);
        if (fit == KeyFit::read_failed) return fail(r, BATCH_FAILED, "reading failed"), false;
        if (fit == KeyFit::wrong) return fail(r, BATCH_WRONG_KEY, WRONG_KEY_REASON), false;
    }
    r.output_size = s.mode == BatchMode::decode ? plan->plain_size : HEADER_BYTES + plan->body_bytes;
    return true;
}

// What the journal says of the job: the records its folder brought, else the whole
// journal's.
const JournalState& resume_state(const Engine& e, const Settled& r) {
    return r.job_folders != nullptr && r.job_folders->journal != nullptr ? *r.job_folders->journal : e.journal.state;
}

// Looked at before the source is opened: a resumed batch that is mostly done costs
// two looks at names a file.
bool resumed(const Engine& e, const BatchJob& job, WorkerState& worker, Settled* r) {
    if (!e.settings->resume) return false;
    const DoneStamp* found = done_stamp(resume_state(e, *r), name_key(journal_source(job), journal_output(job)));
    if (found == nullptr) return false;
    const DoneStamp& stamp = *found;
    // Each name looked up in its folder, held open: a whole path's lookup is most of
    // a look's cost, and a resumed batch is mostly looks.
    const EntryInfo source = entry_info_in(look_folder(&worker.sources, job.source), job.source, true);
    if (source.kind != EntryKind::file || stamp.source_size != source.size ||
        stamp.source_modified_ns != source.modified_ns)
        return false;
    const EntryInfo out = entry_info_in(look_folder(&worker.outputs, job.destination), job.destination, false);
    if (out.kind != EntryKind::file || out.size != stamp.output_size) return false;
    r->source = source;
    r->output_size = out.size;
    return true;
}

// The worker's output folder made (where missing) and opened, unless it is in it
// already: a worker keeps to one folder for many jobs (batch/job_spread.h).
bool enter_folder(const std::string& path, WorkerFolder* folder) {
    if (folder->open != nullptr && path == folder->path) return true;
    folder->open.reset();
    folder->made = false;
    if (!path.empty() && !make_folders(path.c_str(), &folder->made)) return false;
    auto open = std::make_shared<SharedFolder>();
    if (!open_output_folder(path.empty() ? "." : path.c_str(), &open->folder)) return false;
    folder->path = path;
    folder->open = std::move(open);
    return true;
}

void run_open_job(Engine& e, const BatchJob& job, const InputFile& in, Settled& r, WorkerState& worker) {
    const BatchSettings& s = *e.settings;
    if (s.mode == BatchMode::verify) {
        const PassStatus status = verify_job(e, job, in, worker, &r.short_of_files);
        if (status == PassStatus::stopped)
            fail(r, BATCH_STOPPED, "stopped");
        else if (!input_unchanged(in))
            fail(r, BATCH_FAILED, CHANGED_REASON);
        else if (status == PassStatus::differs)
            fail(r, BATCH_DIFFERS, "differs");
        else if (status != PassStatus::ok)
            fail(r, BATCH_CANNOT_OPEN, "cannot read the encoded file");
        return;
    }
    PassPlan plan;
    if (!plan_job(e, in, r, &plan)) return;
    if (!enter_folder(folder_part(job.destination), &worker.folder)) {
        fail_maybe_short(r, BATCH_CANNOT_OPEN, "cannot make the output's folder");
        return;
    }
    const EntryInfo there = worker.folder.made ? EntryInfo{} : entry_info(job.destination.c_str(), false);
    if (there.kind != EntryKind::missing) {
        if (same_file(there.identity, in.identity)) {
            fail(r, BATCH_CANNOT_OPEN, "the output is the source");
            return;
        }
        if (same_file(there.identity, e.journal.identity)) {
            fail(r, BATCH_CANNOT_OPEN, "the output's name is the batch's journal (--journal puts it elsewhere)");
            return;
        }
        if (there.kind == EntryKind::folder) {
            fail(r, BATCH_CANNOT_OPEN, "a folder has the output's name");
            return;
        }
        // Never replaced, --force or not: a regular file in its place would cut off
        // what reads or writes it by that name (a device node, a FIFO's reader).
        if (there.kind == EntryKind::special) {
            fail(r, BATCH_CANNOT_OPEN, "a device, FIFO or socket has the output's name");
            return;
        }
        r.replace = s.force || was_claimed(resume_state(e, r), name_key(journal_output(job), {}));
        r.replaces = there.identity;
        if (!r.replace) {
            fail(r, BATCH_EXISTS, "the output exists");
            return;
        }
    }
    if (!stage_output_in(worker.folder.open->folder, job.destination.c_str(), r.source.mode & 0777u & ~process_umask(),
                         &r.staged)) {
        fail_maybe_short(r, BATCH_CANNOT_OPEN, "cannot create the output");
        return;
    }
    r.folder = worker.folder.open;
    share_threads(e, in, worker);
    const PassStatus status = run_file_work(&worker.work, plan, r.staged.handle, NO_FILE, 0);
    if (status != PassStatus::ok) {
        discard_staged(&r.staged);
        fail(r,
             status == PassStatus::stopped     ? BATCH_STOPPED
             : status == PassStatus::wrong_key ? BATCH_WRONG_KEY
                                               : BATCH_FAILED,
             pass_failure(status));
        return;
    }
    // Written meanwhile, the source was not read as it now is: the output would be a
    // version of it that never existed (tar's "file changed as we read it").
    if (!input_unchanged(in)) {
        discard_staged(&r.staged);
        fail(r, BATCH_FAILED, CHANGED_REASON);
        return;
    }
    // The output keeps its source's time, as cp -a, rsync -a and tar keep it, so that
    // a decoded tree has the times the plain one had. Set here, where its writing ends,
    // rather than on the committing thread, which every output passes through; a file
    // system that refuses it costs the output its time, not the output itself.
    static_cast<void>(set_modified_time(r.staged.handle, r.source.modified_ns));
    r.has_output = true;
}

void batch_worker_main(void* arg);

// Starts workers until `wanted` run (within max_workers), unless one could not be
// started: the batch goes on with those it has. The caller holds the lock.
void start_workers(Engine& e, unsigned wanted) {
    wanted = std::min(wanted, e.max_workers);
    while (e.started < wanted && !e.no_more_workers.load(std::memory_order_relaxed)) {
        ++e.workers_running;
        ++e.takers;
        if (!start_thread(&e.threads[e.started], batch_worker_main, &e)) {
            --e.workers_running;
            --e.takers;
            e.no_more_workers.store(true, std::memory_order_relaxed);
            break;
        }
        ++e.started;
    }
    e.started_workers.store(e.started, std::memory_order_relaxed);
}

// A source opened: the workers its size and those met before call for are started
// (they are never fewer than the first ones). A look of two counters a file, the lock
// only when one more worker is wanted.
void fit_workers(Engine& e, std::uint64_t size) {
    if (!e.fitted || e.no_more_workers.load(std::memory_order_relaxed)) return;
    const std::uint64_t bytes = e.bytes_met.fetch_add(std::min(size, LARGE_FILE_BYTES), std::memory_order_relaxed) +
                                std::min(size, LARGE_FILE_BYTES);
    const std::uint64_t files = std::max<std::uint64_t>(1, e.files_met.load(std::memory_order_relaxed));
    const unsigned wanted = std::min(fitted_batch_workers(e.processors, bytes / files), e.max_workers);
    if (wanted <= e.started_workers.load(std::memory_order_relaxed) || stopped(e)) return;
    const std::lock_guard<std::mutex> guard(e.lock);
    start_workers(e, wanted);
}

// A path the system cannot take is refused before any work, with its reason, rather
// than found at the naming, once the whole file was written.
const char* unfit_path(const std::string& path, const char* name_too_long, const char* path_too_long) {
    switch (path_fit(path)) {
        case PathFit::fits: return nullptr;
        case PathFit::name_too_long: return name_too_long;
        case PathFit::path_too_long: return path_too_long;
    }
    return nullptr;
}

// Into r, where the caller has it: a resume's job is mostly its result, and one
// returned anew on each way out would be copied.
void run_job_once(Engine& e, SpreadJob& taken, WorkerState& worker, Settled& r) {
    r.index = taken.index;
    r.job_folders = taken.job.folders != nullptr ? taken.job.folders : std::move(taken.walked_folders);
    r.job = std::move(taken.job);
    const BatchJob& job = whole_paths(r.job, &worker.whole);
    r.repeated = taken.repeated;
    if (r.repeated) return fail(r, BATCH_EXISTS, "another source has the same output");
    if (const char* why = unfit_path(job.source, "the source's name is too long", "the source's path is too long"))
        return fail(r, BATCH_CANNOT_OPEN, why);
    if (e.settings->mode != BatchMode::verify)
        if (const char* why =
                unfit_path(job.destination, "the output's name is too long", "the output's path is too long"))
            return fail(r, BATCH_CANNOT_OPEN, why);
    if (e.settings->mode != BatchMode::verify && resumed(e, job, worker, &r))
        return fail(r, BATCH_SKIPPED, "done before");
    InputFile in;
    switch (open_input(job.source.c_str(), &in)) {
        case InputOpen::ok: break;
        case InputOpen::cannot_open: return fail_maybe_short(r, BATCH_CANNOT_OPEN, "cannot open");
        case InputOpen::not_regular: return fail(r, BATCH_NOT_FILE, "not a regular file");
    }
    fit_workers(e, in.size);
    r.source = input_entry_info(in);
    if (same_file(in.identity, e.journal.identity)) {
        close_quietly(in.handle);
        return fail(r, BATCH_NOT_FILE, "the batch's own journal");
    }
    run_open_job(e, job, in, r, worker);
    close_quietly(in.handle);
}

// A job settled has counted its whole source, however far its pass went.
Settled settle_job(Engine& e, SpreadJob& taken, WorkerState& worker) {
    worker.work.covered = 0;
    Settled r;
    run_job_once(e, taken, worker, r);
    if (r.status != BATCH_STOPPED && !r.short_of_files && r.source.size > worker.work.covered)
        count_source_bytes(&worker.work, r.source.size - worker.work.covered);
    return r;
}

// Enough for a group: a whole one, or every output that may wait.
bool group_ready(const Engine& e) { return e.settled.size() >= GROUP_FILES || e.waiting_outputs >= e.max_waiting; }

// A worker hands its results over a few at a time: one lock for many files when most
// need nothing written (a resumed batch), and for HAND_OVER_OUTPUTS small outputs (one
// lock a file made the committing thread's lock and wake-ups the batch's bottleneck
// with many small files); an output of more than one piece goes at once, since it
// took the time of many small ones. Four groups' worth at a time: a resume's workers,
// faster than the committing thread, then wake it once for four groups instead of
// several times for one (two groups took the futex calls on 100,000 files to a sixth,
// four took a resume's context switches on two cores from 3,900 to 3,100).
constexpr std::size_t HAND_OVER_FILES = 4 * GROUP_FILES;

bool hand_over_now(const std::vector<Settled>& results, std::size_t outputs_held) {
    const Settled& last = results.back();
    return results.size() >= HAND_OVER_FILES || outputs_held >= HAND_OVER_OUTPUTS ||
           (last.has_output && last.source.size > MAX_CHUNK_BYTES);
}

void settle(Engine& e, std::vector<Settled>* results) {
    std::unique_lock<std::mutex> guard(e.lock);
    // The first result starts the committing thread's wait for company; a full group,
    // or workers held back for room, end it.
    const bool was_empty = e.settled.empty();
    for (Settled& r : *results) {
        const auto room = [&] {
            return e.settled.size() < MAX_SETTLED && (!r.has_output || e.waiting_outputs < e.max_waiting);
        };
        if (!room()) {
            e.settled_changed.notify_one();
            ++e.waiting_for_room;
            e.room_changed.wait(guard, room);
            --e.waiting_for_room;
        }
        if (r.has_output) {
            ++e.waiting_outputs;
            ++e.outputs_open;
        }
        e.settled.push_back(std::move(r));
    }
    results->clear();
    if (was_empty || group_ready(e)) e.settled_changed.notify_one();
}

// The next job: the worker's own in the spread, else one given back by a worker that
// stopped. A worker that finds neither takes no more, in the same step, so that a job
// given back always has a taker.
bool take_job(Engine& e, SpreadCursor* cursor, SpreadJob* job) {
    if (next_job(e.spread, cursor, job)) return true;
    const std::lock_guard<std::mutex> guard(e.lock);
    if (!e.retry.empty()) {
        *job = std::move(e.retry.front());
        e.retry.pop_front();
        return true;
    }
    --e.takers;
    return false;
}

enum class Rerun { settled, worker_stops };

// A job short of open files runs again once this worker holds nothing but its input
// and the outputs the batch still holds are committed and closed. Short again, the
// worker gives the job back and stops, unless it is the last that takes jobs: then
// not even one file fits under the limit, and the job fails saying so. So a low
// limit means fewer threads, not failed files.
Rerun rerun_short_of_files(Engine& e, WorkerState& worker, std::vector<Settled>* results, Settled* r) {
    SpreadJob again{r->index, std::move(r->job), false, std::move(r->job_folders)};
    settle(e, results);
    worker.folder.open.reset();
    {
        std::unique_lock<std::mutex> guard(e.lock);
        e.settled_changed.notify_one();
        e.room_changed.wait(guard, [&] { return e.outputs_open == 0 || stopped(e); });
    }
    *r = settle_job(e, again, worker);
    if (!r->short_of_files) return Rerun::settled;
    {
        const std::lock_guard<std::mutex> guard(e.lock);
        if (e.takers > 1) {
            e.retry.push_back({r->index, std::move(r->job), false, std::move(r->job_folders)});
            --e.takers;
            return Rerun::worker_stops;
        }
    }
    r->short_of_files = false;
    r->reason = TOO_MANY_FILES_REASON;
    if (r->status != BATCH_STOPPED && r->source.size > worker.work.covered)
        count_source_bytes(&worker.work, r->source.size - worker.work.covered);
    return Rerun::settled;
}

// One worker: jobs taken as the spread gives them (or given back) until none is left
// or the batch stops.
void take_jobs(Engine& e) {
    WorkerState worker;
    const bool ready = begin_file_work(&worker.work, *e.settings);
    std::vector<Settled> results;
    results.reserve(HAND_OVER_FILES);
    std::size_t outputs_held = 0;
    SpreadJob taken;
    while (ready && !stopped(e) && take_job(e, &worker.cursor, &taken)) {
        e.files_met.fetch_add(1, std::memory_order_relaxed);
        Settled job = settle_job(e, taken, worker);
        if (job.short_of_files && rerun_short_of_files(e, worker, &results, &job) == Rerun::worker_stops) break;
        results.push_back(std::move(job));
        const Settled& r = results.back();
        if (is_failure(r.status) && e.settings->fail_fast) e.stop = true;
        if (r.has_output) ++outputs_held;
        if (hand_over_now(results, outputs_held)) {
            settle(e, &results);
            outputs_held = 0;
        }
    }
    settle(e, &results);
    end_file_work(&worker.work);
    close_quietly(worker.sources.handle);
    close_quietly(worker.outputs.handle);
    const std::lock_guard<std::mutex> guard(e.lock);
    --e.workers_running;
    e.settled_changed.notify_one();
}

void batch_worker_main(void* arg) { take_jobs(*static_cast<Engine*>(arg)); }

bool append_journal(Engine& e, const std::string& text) { return append_journal(&e.journal, text); }

void fail_outputs(std::vector<Settled>& group, const char* reason) {
    for (Settled& r : group)
        if (r.has_output) {
            discard_staged(&r.staged);
            r.has_output = false;
            fail(r, BATCH_FAILED, reason);
        }
}

// A name given in a folder removed meanwhile went with it: one look a folder a group.
bool folder_stands(const SharedFolder* folder, std::vector<std::pair<const SharedFolder*, bool>>* seen) {
    for (const auto& [known, stands] : *seen)
        if (known == folder) return stands;
    const bool stands = folder == nullptr || output_folder_stands(folder->folder);
    seen->emplace_back(folder, stands);
    return stands;
}

// A group's outputs named on the committing thread and, for a group of many, on pool
// helpers beside it: naming (a link, then the close of the one handle) is most of what
// the committing thread does a file, and with many small files it held the batch back.
// Names in different folders are given at once; the system orders those of one.
struct Naming {
    std::vector<Settled>* group;
    std::atomic<std::size_t> next{0};
};

void name_one(Settled& r) {
    const PlaceStatus placed = place_output(&r.staged, r.replace ? &r.replaces : nullptr);
    if (placed == PlaceStatus::placed) return;
    discard_staged(&r.staged);
    r.has_output = false;
    if (placed == PlaceStatus::taken)
        fail(r, BATCH_EXISTS, "the output exists");
    else
        fail(r, BATCH_FAILED, "cannot name the output");
}

void name_some(void* context) {
    auto* naming = static_cast<Naming*>(context);
    std::vector<Settled>& group = *naming->group;
    for (std::size_t i = naming->next.fetch_add(1); i < group.size(); i = naming->next.fetch_add(1))
        if (group[i].has_output) name_one(group[i]);
}

// A helper for every NAMES_PER_HELPER outputs beyond the committing thread's own.
constexpr std::size_t NAMES_PER_HELPER = 16;
constexpr unsigned MAX_NAMING_HELPERS = 3;

void name_group(std::vector<Settled>& group, std::size_t outputs) {
    Naming naming{&group};
    const auto helpers = unsigned(std::min<std::size_t>(MAX_NAMING_HELPERS, outputs / NAMES_PER_HELPER));
    if (helpers == 0 || recent_cpu_count() < 4) {
        name_some(&naming);
        return;
    }
    SharedWork shared;
    shared.run = name_some;
    shared.context = &naming;
    // The next group is a group's time away, not a call's.
    shared.followed_soon = false;
    share_work(&shared, helpers);
    name_some(&naming);
    end_shared_work(&shared);
}

// The group's data made durable, claimed in the journal, named, the names made
// durable, and only then its lines journalled and its results handed back.
void commit(Engine& e, std::vector<Settled>& group) {
    // Cancelled, the batch names nothing more: what waits is dropped, the rest of the
    // group (failures, skips) still journalled and reported.
    if (cancelled(e))
        for (Settled& r : group)
            if (r.has_output) {
                discard_staged(&r.staged);
                r.has_output = false;
                fail(r, BATCH_STOPPED, "stopped");
            }
    std::vector<StagedOutput*> outputs;
    for (Settled& r : group)
        if (r.has_output) outputs.push_back(&r.staged);
    if (!outputs.empty() && !sync_staged(outputs.data(), outputs.size())) fail_outputs(group, "syncing failed");
    std::string claims;
    for (Settled& r : group)
        if (r.has_output) claims += claim_line(journal_output(whole_paths(r.job, &e.committed))) + '\n';
    if (!append_journal(e, claims)) {
        fail_outputs(group, "writing the journal failed");
        e.stop = true;
    }
    name_group(group,
               std::size_t(std::count_if(group.begin(), group.end(), [](const Settled& r) { return r.has_output; })));
    outputs.clear();
    for (Settled& r : group)
        if (r.has_output) outputs.push_back(&r.staged);
    const bool names_durable = outputs.empty() || sync_names(outputs.data(), outputs.size());
    std::vector<std::pair<const SharedFolder*, bool>> folders_standing;
    std::vector<std::string> lines(group.size());
    std::string text;
    for (std::size_t i = 0; i < group.size(); ++i) {
        Settled& r = group[i];
        if (r.has_output && !folder_stands(r.folder.get(), &folders_standing)) {
            discard_staged(&r.staged);
            r.has_output = false;
            fail(r, BATCH_FAILED, "cannot name the output");
        }
        if (r.has_output) {
            close_staged(&r.staged);
            if (!names_durable) fail(r, BATCH_FAILED, "syncing failed");
        }
        if (r.status == BATCH_SKIPPED || r.status == BATCH_NOT_FILE || r.status == BATCH_STOPPED || r.repeated ||
            e.journal.file == NO_FILE)
            continue;
        const BatchJob& job = whole_paths(r.job, &e.committed);
        JournalEntry entry;
        entry.done = r.status == BATCH_DONE;
        entry.source = journal_source(job);
        entry.source_size = r.source.size;
        entry.source_modified_ns = r.source.modified_ns;
        entry.output = journal_output(job);
        entry.output_size = entry.done ? r.output_size : 0;
        entry.reason = r.reason;
        lines[i] = journal_line(entry);
        text += lines[i] + '\n';
    }
    // A result says its line is durable: where the lines could not be made so, their
    // files are failed (their outputs named and claimed, so a resume redoes them).
    if (!append_journal(e, text)) {
        e.stop = true;
        for (std::size_t i = 0; i < group.size(); ++i)
            if (!lines[i].empty()) {
                if (group[i].status == BATCH_DONE) fail(group[i], BATCH_FAILED, "writing the journal failed");
                lines[i].clear();
            }
    }
    const BatchSettings& s = *e.settings;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const Settled& r = group[i];
        if (r.status == BATCH_STOPPED) continue;
        if (r.status == BATCH_DONE) {
            ++e.summary.done;
            e.summary.bytes_in += r.source.size;
            e.summary.bytes_out += r.output_size;
        } else if (r.status == BATCH_SKIPPED) {
            ++e.summary.skipped;
        } else if (r.status == BATCH_NOT_FILE) {
            ++e.summary.not_files;
        } else {
            ++e.summary.failed;
            if (s.fail_fast) e.stop = true;
        }
        if (s.on_result == nullptr) continue;
        const BatchJob& job = whole_paths(r.job, &e.committed);
        const BatchResult result{r.index,         job.source.c_str(), job.destination.c_str(), r.status,
                                 r.reason,        r.source.size,      r.source.modified_ns,    r.output_size,
                                 lines[i].c_str()};
        s.on_result(s.context, result);
    }
    e.jobs_settled.fetch_add(group.size(), std::memory_order_relaxed);
}

void commit_as_settled(Engine& e) {
    std::vector<Settled> group;
    group.reserve(GROUP_FILES);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(e.lock);
            const auto full_or_over = [&] { return group_ready(e) || e.workers_running == 0; };
            // A group waits a little for company, never for long.
            if (!e.settled.empty())
                e.settled_changed.wait_for(guard, GROUP_WAIT, full_or_over);
            else
                e.settled_changed.wait(guard, [&] { return !e.settled.empty() || e.workers_running == 0; });
            if (e.settled.empty() && e.workers_running == 0) return;
            if (e.settled.empty()) continue;
            while (!e.settled.empty() && group.size() < GROUP_FILES) {
                if (e.settled.front().has_output) --e.waiting_outputs;
                group.push_back(std::move(e.settled.front()));
                e.settled.pop_front();
            }
            if (e.waiting_for_room != 0) e.room_changed.notify_all();
        }
        std::size_t outputs = 0;
        for (const Settled& r : group) outputs += r.has_output ? 1 : 0;
        commit(e, group);
        // Their files closed (the folders with the last of them): a worker short of
        // open files may try again.
        group.clear();
        if (outputs > 0) {
            const std::lock_guard<std::mutex> guard(e.lock);
            e.outputs_open -= outputs;
            e.room_changed.notify_all();
        }
    }
}

// Whether a folder's entry has the form of a pending file's hidden name, whoever's.
bool looks_hidden(const std::string& name) {
    constexpr std::size_t TAIL = 11;  // ".zel-" and six letters
    return name.size() > 1 + TAIL && name[0] == '.' && name.compare(name.size() - TAIL, 5, ".zel-") == 0;
}

// The part of a path up to its last separator (its folder, as a prefix of its name).
std::string_view folder_prefix(std::string_view path) {
    std::size_t base = path.size();
    while (base > 0 && !is_path_separator(path[base - 1])) --base;
    return path.substr(0, base);
}

}  // namespace

void whole_source(const BatchJob& job, std::string* path) {
    if (job.folders == nullptr)
        *path = job.source;
    else
        path->assign(job.folders->source).append(job.source);
}

void whole_destination(const BatchJob& job, std::string* path) {
    if (job.folders == nullptr)
        *path = job.destination;
    else
        path->assign(job.folders->destination).append(job.destination);
}

BatchJob whole_job(const BatchJob& job) {
    BatchJob whole;
    return whole_paths(job, &whole);
}

namespace {

// So that a resumed or repeated batch leaves the tree an uninterrupted run leaves:
// what stopped runs left for the job's output goes before the job runs. Jobs come a
// folder at a time, and a folder is listed once for a run of its jobs.
void remove_left_pending(LeftPending* left, const BatchJob& job) {
    whole_destination(job, &left->path);
    const std::string_view prefix = folder_prefix(left->path);
    if (!left->listed || prefix != left->prefix) {
        left->prefix.assign(prefix);
        left->listed = true;
        left->hidden.clear();
        std::vector<FolderEntry> entries;
        const std::string folder = folder_part(left->prefix);
        if (folder_entries(folder.empty() ? "." : folder.c_str(), &entries))
            for (FolderEntry& entry : entries)
                if (looks_hidden(entry.name)) left->hidden.push_back(std::move(entry.name));
    }
    const std::string_view name = std::string_view(left->path).substr(left->prefix.size());
    for (std::size_t i = 0; i < left->hidden.size();) {
        if (!is_pending_hidden_name(left->hidden[i], name)) {
            ++i;
            continue;
        }
        const std::string path = left->prefix + left->hidden[i];
        // A running batch's own pending file stays: only stopped runs' go.
        if (entry_info(path.c_str(), false).kind == EntryKind::file)
            static_cast<void>(remove_stale_pending_file(path.c_str()));
        left->hidden.erase(left->hidden.begin() + std::ptrdiff_t(i));
    }
}

}  // namespace

void remove_left_pending_names(const std::vector<BatchJob>& jobs) {
    LeftPending left;
    for (const BatchJob& job : jobs) remove_left_pending(&left, job);
}

namespace {

// Each job as it is read: counted among those held, its left pending names removed,
// and its output remembered where another job's may repeat it; true when an earlier
// job has the same output, so that the first job of each name keeps it.
bool intake_job(void* context, const BatchJob& job) {
    Engine& e = *static_cast<Engine*>(context);
    const std::uint64_t read = e.spread.read, settled = e.jobs_settled.load(std::memory_order_relaxed);
    e.most_held = std::max<std::uint64_t>(e.most_held, read > settled ? read - settled : 0);
    if (e.settings->mode == BatchMode::verify) return false;
    remove_left_pending(&e.left_pending, job);
    if (!e.remember_outputs) return false;
    const NameKey key = name_key(e.left_pending.path, {});
    if (find_key(e.outputs_seen, key) != nullptr) return true;
    put_key(&e.outputs_seen, key);
    return false;
}

const char* mode_name(BatchMode mode) {
    switch (mode) {
        case BatchMode::encode: return "encode";
        case BatchMode::decode: return "decode";
        case BatchMode::rekey: return "rekey";
        case BatchMode::verify: break;
    }
    return "verify";
}

JournalHeader header_of(const BatchSettings& s) {
    return journal_header(mode_name(s.mode), s.key, s.mode == BatchMode::rekey ? &s.new_key : nullptr,
                          s.journal_options);
}

int batch_status(JournalOpen opened) {
    switch (opened) {
        case JournalOpen::ok: return BATCH_DONE;
        case JournalOpen::cannot_open: break;
        case JournalOpen::other_key: return BATCH_OTHER_KEY;
        case JournalOpen::other_options: return BATCH_OTHER_OPTIONS;
        case JournalOpen::earlier: return BATCH_EARLIER_JOURNAL;
    }
    return BATCH_CANNOT_OPEN;
}

int open_journal(Engine& e) {
    const BatchSettings& s = *e.settings;
    if (s.journal.empty()) return BATCH_DONE;
    return batch_status(open_journal(s.journal.c_str(), header_of(s), s.resume, &e.journal, !s.jobs_bring_journal));
}

}  // namespace

int check_batch_journal(const BatchSettings& settings) {
    if (settings.journal.empty()) return BATCH_DONE;
    return batch_status(check_journal(settings.journal.c_str(), header_of(settings), settings.resume));
}

int run_batch(const BatchSettings& settings, const JobSource& source, BatchSummary* summary) {
    Engine e;
    e.settings = &settings;
    const int opened = open_journal(e);
    if (opened != BATCH_DONE) {
        close_journal(&e.journal, nullptr);
        return opened;
    }
    e.spread.source = source;
    e.spread.intake = intake_job;
    e.spread.intake_context = &e;
    e.remember_outputs = !source.distinct_outputs;
    e.processors = settings.threads != 0 ? settings.threads : usable_cpu_count();
    // Enough read to know whether there are fewer jobs than threads.
    const std::size_t read = read_ahead(e.spread, e.processors);
    const std::size_t known = spread_read_all(e.spread) ? read : SIZE_MAX;
    // Left to the batch, the workers are fitted to the files as they come; fewer jobs
    // than processors take a worker each, and a thread count given is kept.
    e.fitted = settings.threads == 0 && known > e.processors;
    const unsigned first = e.fitted ? small_file_workers(e.processors) : e.processors;
    const unsigned most = e.fitted ? std::max(first, e.processors) : first;
    auto workers = unsigned(std::min<std::uint64_t>({most, std::max<std::size_t>(known, 1), MAX_WORKERS}));
    // What the limit on open files leaves once the workers and the process have theirs;
    // at least one waiting output, and at least one worker, whatever it is.
    const unsigned limit = open_file_limit();
    const unsigned room = limit > FILES_OF_THE_PROCESS ? limit - FILES_OF_THE_PROCESS : 0;
    workers = std::max(1u, std::min(workers, room / (FILES_PER_WORKER + FILES_PER_OUTPUT)));
    e.max_waiting =
        std::clamp<std::size_t>((room - std::min(room, workers * FILES_PER_WORKER)) / FILES_PER_OUTPUT, 1, MAX_WAITING);
    e.max_workers = workers;
    e.threads = std::make_unique<Thread[]>(workers);  // never moved: a started thread stays where it is
    unsigned count = 0;
    {
        const std::lock_guard<std::mutex> guard(e.lock);
        start_workers(e, first);
        count = e.started;
    }
    if (count == 0) {
        close_journal(&e.journal, nullptr);
        return BATCH_FAILED;
    }
    commit_as_settled(e);
    {
        // Every worker has returned: none starts another now.
        const std::lock_guard<std::mutex> guard(e.lock);
        count = e.started;
    }
    for (unsigned i = 0; i < count; ++i) join_thread(&e.threads[i]);
    // A batch that stopped early counts what it did not start, to the source's end.
    const std::size_t all = read_to_the_end(e.spread);
    e.summary.not_started = all - e.summary.done - e.summary.skipped - e.summary.failed - e.summary.not_files;
    e.summary.most_jobs_held = e.most_held;
    // Nothing left to resume: the journal goes, where the caller asks for it.
    const bool source_failed = source.failures != nullptr && *source.failures != 0;
    const bool finished = e.summary.failed == 0 && e.summary.not_started == 0 && !cancelled(e) && !source_failed;
    close_journal(&e.journal, settings.drop_finished_journal && finished ? settings.journal.c_str() : nullptr);
    *summary = e.summary;
    return BATCH_DONE;
}

namespace {

bool next_listed(void* context, BatchJob* job) {
    auto* list = static_cast<ListedJobs*>(context);
    if (list->given >= list->jobs->size()) return false;
    *job = (*list->jobs)[list->given++];
    return true;
}

}  // namespace

JobSource listed_source(ListedJobs* list) {
    JobSource source;
    source.next = next_listed;
    source.context = list;
    return source;
}

int run_batch(const BatchSettings& settings, const std::vector<BatchJob>& jobs, BatchSummary* summary) {
    ListedJobs list{&jobs};
    return run_batch(settings, listed_source(&list), summary);
}

}  // namespace zel
