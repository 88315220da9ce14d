#include "filecodec/chunk_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/fault_seam.h"
#include "platform/writeback.h"

namespace zel {

namespace {

constexpr unsigned SLOTS_PER_THREAD = 2;
constexpr unsigned MAX_SLOTS = MAX_THREADS * SLOTS_PER_THREAD;
// All the buffers of a pass together; the rest of the process needs about 2 MiB.
constexpr std::uint64_t MAX_BUFFER_BYTES = 12 << 20;
// The writer takes every chunk that is ready, up to this many, in one write: fewer
// calls, and fewer wake-ups of threads waiting for a slot.
constexpr unsigned MAX_GATHER = 16;
// The system copies between a file and a buffer up to four times slower on some
// processors when the buffer's place in its 4 KiB page is a few bytes (up to about
// 32) past the file data's. The data sit a header's few bytes into their pages, in
// the input or the output, so a buffer that starts half a page in keeps both copies,
// in and out, well clear of that; the default chunks are whole pages, so every chunk
// of a pass keeps the same distance.
constexpr std::size_t PAGE_BYTES = 4096;
constexpr std::size_t BUFFER_PAGE_OFFSET = PAGE_BYTES / 2;
// A regular output is handed to the disk every so many bytes, so that the final sync
// finds little left and the writeback overlaps the pass.
constexpr std::uint64_t WRITEBACK_BYTES = 8 << 20;
// With this many threads or fewer, every thread computes and whoever finishes the
// next chunk in order writes it: a thread that only wrote would take a core from the
// cipher. With more, the calling thread only writes and the others only compute: a
// spare thread among many costs little, each chunk goes out as soon as it is ready,
// and no computing thread stops for a long gathered write (it measures faster).
constexpr unsigned MAX_THREADS_WRITING_THEMSELVES = 2;

// Where chunk c lies in the body and how much of it the input supplies and the
// output keeps.
struct ChunkSpan {
    std::uint64_t offset, length, supplied, kept;
};

ChunkSpan span_of(const PassPlan& plan, std::uint64_t chunk_blocks, std::uint64_t chunk) {
    ChunkSpan s;
    s.offset = chunk * chunk_blocks * BLOCK_BYTES;
    s.length = std::min(chunk_blocks * BLOCK_BYTES, plan.body_bytes - s.offset);
    s.supplied = plan.in_bytes > s.offset ? std::min(s.length, plan.in_bytes - s.offset) : 0;
    s.kept = plan.out_bytes > s.offset ? std::min(s.length, plan.out_bytes - s.offset) : 0;
    return s;
}

// The buffer within an allocation PAGE_BYTES longer than the buffer.
std::uint8_t* placed_in_page(void* allocation) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(allocation);
    const std::size_t skip = (BUFFER_PAGE_OFFSET + PAGE_BYTES - address % PAGE_BYTES) % PAGE_BYTES;
    return static_cast<std::uint8_t*>(allocation) + skip;
}

struct Pass {
    const PassPlan* plan;
    const OutputFile* out;
    Writeback* writeback;  // null: none (not a regular file, or the system has none)
    BlockRun transform;
    const ProgressHooks* hooks;
    std::uint64_t chunk_blocks;
    std::uint64_t chunk_count;
};

// *key is the chunk's first key, and is left at the next chunk's.
bool read_and_transform(const Pass& pass, std::uint64_t chunk, KeyRegister* key, std::uint8_t* buffer) {
    const ChunkSpan s = span_of(*pass.plan, pass.chunk_blocks, chunk);
    // A chunk is at most MAX_CHUNK_BLOCKS long, so its sizes fit a 32-bit size_t.
    const auto supplied = std::size_t(s.supplied), length = std::size_t(s.length);
    if (!read_at(pass.plan->in_file, buffer, supplied, pass.plan->body_offset + s.offset)) return false;
    std::memset(buffer + supplied, 0, length - supplied);
    pass.transform(buffer, length / BLOCK_BYTES, key);
    return true;
}

void report_progress(const Pass& pass, std::uint64_t chunk) {
    if (pass.hooks->update == nullptr) return;
    const ChunkSpan s = span_of(*pass.plan, pass.chunk_blocks, chunk);
    const std::uint64_t first = s.offset / BLOCK_BYTES, end = (s.offset + s.length) / BLOCK_BYTES;
    const std::uint64_t step = PROGRESS_BLOCK_INTERVAL;
    for (std::uint64_t i = (first + step - 1) / step * step; i < end; i += step)
        pass.hooks->update(pass.hooks->context, i, pass.plan->progress_divisor);
}

// Consecutive chunks first..first+count-1, in one call where possible. Only one
// thread at a time writes, so the progress hooks run one call after another, in
// block order, on whichever thread wrote the chunk.
bool write_chunks(const Pass& pass, std::uint64_t first, unsigned count, std::uint8_t* const* buffers) {
    static_assert(MAX_GATHER <= MAX_WRITE_PIECES);
    WritePiece pieces[MAX_GATHER] = {};
    for (unsigned i = 0; i < count; ++i)
        pieces[i] = {buffers[i], std::size_t(span_of(*pass.plan, pass.chunk_blocks, first + i).kept)};
    if (!write_all_pieces(pass.out->handle, pieces, count)) return false;
    if (pass.writeback != nullptr) {
        // Every `every` chunks, whatever was written since the last time; the body's
        // offset stands for the file's, a header's few bytes earlier.
        const std::uint64_t chunk_bytes = pass.chunk_blocks * BLOCK_BYTES;
        const std::uint64_t every = std::max<std::uint64_t>(1, WRITEBACK_BYTES / chunk_bytes);
        if ((first + count) / every != first / every)
            start_writeback(pass.writeback, (first - first % every) * chunk_bytes);
    }
    for (unsigned i = 0; i < count; ++i) report_progress(pass, first + i);
    return true;
}

// One thread does everything, chunk after chunk, in one buffer; the register simply
// runs on from one chunk into the next.
PassStatus run_inline(const Pass& pass, KeyRegister key, std::uint8_t* buffer) {
    for (std::uint64_t chunk = 0; chunk < pass.chunk_count; ++chunk) {
        if (!read_and_transform(pass, chunk, &key, buffer)) return PassStatus::read_failed;
        if (!write_chunks(pass, chunk, 1, &buffer)) return PassStatus::write_failed;
    }
    return PassStatus::ok;
}

// The shared state of a threaded pass. Chunk c always uses slot c % slots; a thread
// may claim chunk c only while c < written + slots, so the chunks in flight (claimed,
// not yet written) never share a slot.
struct Pool {
    // Set before any thread starts, read-only after.
    const Pass* pass = nullptr;
    unsigned slots = 0;
    std::uint8_t* buffers[MAX_SLOTS] = {};
    void* allocations[MAX_SLOTS] = {};  // each holds its buffer, placed as PAGE_BYTES says
    bool threads_write = false;         // whoever finishes the next chunk writes it

    // Everything below is guarded by `lock`. A slot's buffer belongs to the thread
    // that claimed its chunk until chunk_done is set, then to the thread writing it
    // until `written` passes it; the lock hands it over.
    std::mutex lock;
    std::condition_variable chunk_ready;  // a chunk is done or the pass failed: the writer waits here
    std::condition_variable room;         // a chunk is written or the pass failed: claims wait here
    std::uint64_t next_chunk = 0;         // the next chunk to claim
    KeyRegister next_key = 0;             // and its first register value
    std::uint64_t written = 0;            // chunks before this one are in the output
    bool writing = false;                 // a thread is writing chunks from `written` on
    bool chunk_done[MAX_SLOTS] = {};      // by slot: the chunk in it is transformed
    PassStatus status = PassStatus::ok;

    // The helpers start one another (see start_helper). helpers[i] is written by the
    // pthread_create that starts helper i, and read only once starting has ended.
    unsigned helpers_wanted = 0;
    pthread_t helpers[MAX_THREADS] = {};
    unsigned next_helper = 0;       // the index of the next helper to start
    unsigned helpers_started = 0;   // helpers 0..helpers_started-1 are running or done
    unsigned starts_under_way = 0;  // pthread_create calls that have not returned
    bool starting_ended = false;    // no thread will start another helper
    std::condition_variable start_ended;

    // A chunk is left to claim and its slot is free (the lock held).
    bool claimable() const { return next_chunk < pass->chunk_count && next_chunk < written + slots; }

    void fail(PassStatus why) {
        if (status == PassStatus::ok) status = why;
        chunk_ready.notify_all();
        room.notify_all();
    }
};

// Writes every chunk that is ready in order from `written` on, unless another thread
// is at it already (it will find these chunks before it stops). The lock is held on
// entry and exit, and dropped during each write.
void write_ready(Pool& pool, std::unique_lock<std::mutex>& guard) {
    const Pass& pass = *pool.pass;
    if (pool.writing) return;
    pool.writing = true;
    while (pool.status == PassStatus::ok && pool.written < pass.chunk_count &&
           pool.chunk_done[pool.written % pool.slots]) {
        const std::uint64_t first = pool.written;
        std::uint8_t* buffers[MAX_GATHER];
        unsigned count = 0;
        // Never more than the slots, or the entries would wrap onto the first chunk.
        while (count < std::min(MAX_GATHER, pool.slots) && first + count < pass.chunk_count &&
               pool.chunk_done[(first + count) % pool.slots]) {
            buffers[count] = pool.buffers[(first + count) % pool.slots];
            ++count;
        }
        guard.unlock();
        const bool ok = write_chunks(pass, first, count, buffers);
        guard.lock();
        if (!ok) {
            pool.fail(PassStatus::write_failed);
            break;
        }
        for (unsigned i = 0; i < count; ++i) pool.chunk_done[(first + i) % pool.slots] = false;
        pool.written = first + count;
        // One thread woken here wakes the next as it claims (see work): waking them all
        // would cost the writer a system call and a processor interrupt for each, and
        // send them all at the lock at once. At the end every waiting thread must go.
        if (pool.next_chunk >= pass.chunk_count)
            pool.room.notify_all();
        else
            pool.room.notify_one();
    }
    pool.writing = false;
}

// Claims chunks in order, transforms each into its slot and, when threads write
// themselves, writes what is ready; returns when nothing is left to claim or the
// pass has failed.
void work(Pool& pool) {
    const Pass& pass = *pool.pass;
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        pool.room.wait(guard, [&] {
            return pool.status != PassStatus::ok || pool.next_chunk >= pass.chunk_count || pool.claimable();
        });
        if (pool.status != PassStatus::ok || pool.next_chunk >= pass.chunk_count) return;
        const std::uint64_t chunk = pool.next_chunk++;
        KeyRegister key = pool.next_key;
        pool.next_key = advance_key_by(key, pass.chunk_blocks);
        // Room for another claim: pass the wake-up on to a thread that waits for it.
        if (pool.claimable()) pool.room.notify_one();

        guard.unlock();
        const bool ok = read_and_transform(pass, chunk, &key, pool.buffers[chunk % pool.slots]);
        guard.lock();
        if (!ok) {
            pool.fail(PassStatus::read_failed);
            return;
        }
        pool.chunk_done[chunk % pool.slots] = true;
        if (pool.threads_write)
            write_ready(pool, guard);
        else
            pool.chunk_ready.notify_one();
    }
}

// C linkage for pthread_create, internal linkage so that the name cannot clash with a
// name of the program linking the library.
extern "C" {
static void* worker_main(void* arg);
}

// Starts the next helper, which goes on to start the one after it before it works: a
// start costs a few hundred microseconds on a busy system, and the calling thread,
// which starts only the first, then writes from the first chunk on rather than after
// starting them all. Starting ends at the last helper, at the first that cannot be
// started, once every chunk is claimed (a file of a few chunks is done before many
// threads could start), or once the pass has failed. Says whether a helper started.
bool start_helper(Pool& pool) {
    unsigned index;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.next_helper == pool.helpers_wanted || pool.next_chunk >= pool.pass->chunk_count ||
            pool.status != PassStatus::ok) {
            pool.starting_ended = true;
            pool.start_ended.notify_all();
            return false;
        }
        index = pool.next_helper++;
        ++pool.starts_under_way;
    }
    const bool started =
        !fault_on_thread_start() && pthread_create(&pool.helpers[index], nullptr, worker_main, &pool) == 0;
    std::lock_guard<std::mutex> guard(pool.lock);
    --pool.starts_under_way;
    if (started)
        ++pool.helpers_started;
    else
        pool.starting_ended = true;
    pool.start_ended.notify_all();
    return started;
}

void* worker_main(void* arg) {
    Pool& pool = *static_cast<Pool*>(arg);
    start_helper(pool);
    work(pool);
    return nullptr;
}

// Waits until no helper is being started any more, then for every helper to end.
void join_helpers(Pool& pool) {
    std::unique_lock<std::mutex> guard(pool.lock);
    pool.start_ended.wait(guard, [&] { return pool.starting_ended && pool.starts_under_way == 0; });
    const unsigned count = pool.helpers_started;
    guard.unlock();
    for (unsigned i = 0; i < count; ++i) pthread_join(pool.helpers[i], nullptr);
}

// The calling thread as the only writer; returns when every chunk is written or the
// pass has failed.
void write_in_order(Pool& pool) {
    const Pass& pass = *pool.pass;
    std::unique_lock<std::mutex> guard(pool.lock);
    while (pool.written < pass.chunk_count) {
        pool.chunk_ready.wait(
            guard, [&] { return pool.chunk_done[pool.written % pool.slots] || pool.status != PassStatus::ok; });
        if (pool.status != PassStatus::ok) return;
        write_ready(pool, guard);
    }
}

// pthreads rather than std::thread: without exceptions, a thread that cannot be
// started must mean fewer helpers, not the end of the process. The calling thread
// either computes beside them or is the writer.
PassStatus run_threaded(Pool& pool, unsigned threads, KeyRegister first_key) {
    pool.next_key = first_key;
    pool.threads_write = threads <= MAX_THREADS_WRITING_THEMSELVES;
    pool.helpers_wanted = pool.threads_write ? threads - 1 : threads;
    const bool helped = start_helper(pool);
    if (pool.threads_write) {
        work(pool);
    } else if (!helped) {
        return run_inline(*pool.pass, first_key, pool.buffers[0]);
    } else {
        write_in_order(pool);
    }
    join_helpers(pool);
    return pool.status;
}

}  // namespace

PassStatus run_chunks(const PassPlan& plan, const OutputFile& out, KeyRegister first_key, BlockRun transform,
                      const ProgressHooks& hooks, const PassOptions& options) {
    Pass pass;
    pass.plan = &plan;
    pass.out = &out;
    pass.transform = transform;
    pass.hooks = &hooks;
    const std::uint64_t body_blocks = plan.body_bytes / BLOCK_BYTES;
    // A body of at most two of the smallest chunks makes one or two chunks, and so runs
    // on one thread (below).
    const std::uint64_t limit = thread_limit(options, options.chunk_blocks == 0 && body_blocks <= 2 * MIN_CHUNK_BLOCKS);
    pass.chunk_blocks = options.chunk_blocks != 0 ? options.chunk_blocks : balanced_chunk_blocks(body_blocks, limit);
    pass.chunk_count = (body_blocks + pass.chunk_blocks - 1) / pass.chunk_blocks;
    // One or two chunks are not worth starting a thread for: the second is at most a
    // sliver past a whole chunk, or the chunks are small. By default a thread is
    // started only for about CHUNKS_PER_WORKER chunks of its own, since a start costs
    // more than a few chunks' work (a file of 1 MiB took longer on 15 threads than on
    // one); a thread count set by the caller is kept, up to one thread a chunk.
    const std::uint64_t useful = options.threads != 0 ? pass.chunk_count : pass.chunk_count / CHUNKS_PER_WORKER;
    const auto threads = unsigned(pass.chunk_count <= 2 ? 1 : std::clamp<std::uint64_t>(useful, 1, limit));

    // Buffers come from malloc once per pass: memory stays at a few chunks per thread
    // whatever the file's size, and fewer slots than planned (memory short) still
    // work; none at all only when not even one chunk buffer can be had. Two slots per
    // thread let a thread go on while its last chunk waits to be written, within
    // MAX_BUFFER_BYTES, so that many cores do not take the process past 16 MiB.
    Pool pool;
    pool.pass = &pass;
    const std::size_t buffer_bytes = std::size_t(std::min(pass.chunk_blocks * BLOCK_BYTES, plan.body_bytes));
    const unsigned wanted =
        threads == 1 ? 1
                     : unsigned(std::min<std::uint64_t>(threads * SLOTS_PER_THREAD,
                                                        std::max<std::uint64_t>(2, MAX_BUFFER_BYTES / buffer_bytes)));
    for (; pool.slots < wanted; ++pool.slots) {
        void* allocation = fault_on_allocation() ? nullptr : std::malloc(buffer_bytes + PAGE_BYTES);
        if (allocation == nullptr) break;
        pool.allocations[pool.slots] = allocation;
        pool.buffers[pool.slots] = placed_in_page(allocation);
    }
    if (pool.slots == 0) return PassStatus::no_memory;

    // The progress hooks: start on the calling thread, update from whichever thread
    // writes (see write_chunks); finish is the caller's, once the output is kept.
    if (hooks.start != nullptr) hooks.start(hooks.context);
    pass.writeback = out.regular ? begin_writeback(out.handle) : nullptr;
    PassStatus status = pool.slots == 1 ? run_inline(pass, first_key, pool.buffers[0])
                                        : run_threaded(pool, std::min(threads, pool.slots), first_key);
    for (unsigned s = 0; s < pool.slots; ++s) std::free(pool.allocations[s]);
    if (!end_writeback(pass.writeback) && status == PassStatus::ok) status = PassStatus::write_failed;

    if (status == PassStatus::ok && !sync_output(out)) status = PassStatus::write_failed;
    return status;
}

}  // namespace zel
