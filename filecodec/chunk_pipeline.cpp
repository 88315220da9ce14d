#include "filecodec/chunk_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "filecodec/chunk_plan.h"
#include "filecodec/worker_pool.h"
#include "platform/memory.h"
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
    const PassOptions* options;
    std::uint64_t chunk_blocks;
    std::uint64_t chunk_count;
};

bool asked_to_stop(const Pass& pass) {
    return pass.options->stop != nullptr && pass.options->stop(pass.options->stop_context);
}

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

// Consecutive chunks first..first+count-1, in one call where possible; only one
// thread at a time writes. The calling thread reports them (see report_written).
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
    return true;
}

// One thread does everything, chunk after chunk, in one buffer; the register simply
// runs on from one chunk into the next.
PassStatus run_inline(const Pass& pass, KeyRegister key, std::uint8_t* buffer) {
    for (std::uint64_t chunk = 0; chunk < pass.chunk_count; ++chunk) {
        if (asked_to_stop(pass)) return PassStatus::stopped;
        if (!read_and_transform(pass, chunk, &key, buffer)) return PassStatus::read_failed;
        if (!write_chunks(pass, chunk, 1, &buffer)) return PassStatus::write_failed;
        report_progress(pass, chunk);
    }
    return PassStatus::ok;
}

// The shared state of a threaded pass (the pool of buffers; the threads come from the
// process's worker pool). Chunk c always uses slot c % slots; a thread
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

    // The calling thread's alone: chunks before this one are reported.
    std::uint64_t reported = 0;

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

// The progress of the chunks written since the last report, up to `written`; on the
// calling thread only, with the lock not held, so that the hooks run where the pass
// was called, one call after another, in block order.
void report_written(Pool& pool, std::uint64_t written) {
    for (; pool.reported < written; ++pool.reported) report_progress(*pool.pass, pool.reported);
}

// Claims chunks in order, transforms each into its slot and, when threads write
// themselves, writes what is ready; returns when nothing is left to claim or the
// pass has failed. The calling thread also reports what was written meanwhile.
void work(Pool& pool, bool calling_thread) {
    const Pass& pass = *pool.pass;
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        pool.room.wait(guard, [&] {
            return pool.status != PassStatus::ok || pool.next_chunk >= pass.chunk_count || pool.claimable();
        });
        if (pool.status != PassStatus::ok || pool.next_chunk >= pass.chunk_count) return;
        if (asked_to_stop(pass)) {
            pool.fail(PassStatus::stopped);
            return;
        }
        const std::uint64_t chunk = pool.next_chunk++;
        KeyRegister key = pool.next_key;
        pool.next_key = advance_key_by(key, pass.chunk_blocks);
        // Room for another claim: pass the wake-up on to a thread that waits for it.
        if (pool.claimable()) pool.room.notify_one();
        const std::uint64_t written = pool.written;

        guard.unlock();
        if (calling_thread) report_written(pool, written);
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

void helper_work(void* context) { work(*static_cast<Pool*>(context), false); }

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
        const std::uint64_t written = pool.written;
        guard.unlock();
        report_written(pool, written);
        guard.lock();
    }
}

// The calling thread either computes beside the helpers or is the writer; a helper
// that cannot be had only costs speed.
PassStatus run_threaded(Pool& pool, unsigned threads, KeyRegister first_key) {
    pool.next_key = first_key;
    pool.threads_write = threads <= MAX_THREADS_WRITING_THEMSELVES;
    SharedWork shared;
    shared.run = helper_work;
    shared.context = &pool;
    const unsigned helped = share_work(&shared, pool.threads_write ? threads - 1 : threads);
    if (pool.threads_write) {
        work(pool, true);
    } else if (helped == 0) {
        end_shared_work(&shared);
        return run_inline(*pool.pass, first_key, pool.buffers[0]);
    } else {
        write_in_order(pool);
    }
    end_shared_work(&shared);
    report_written(pool, pool.written);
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
    pass.options = &options;
    const ChunkPlan chunks = plan_chunks(plan.body_bytes / BLOCK_BYTES, ChunkWork::files, options);
    pass.chunk_blocks = chunks.chunk_blocks;
    pass.chunk_count = chunks.chunk_count;
    const unsigned threads = chunks.threads;

    // Buffers are allocated once per pass: memory stays at a few chunks per thread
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
        void* allocation = allocate_buffer(buffer_bytes + PAGE_BYTES);
        if (allocation == nullptr) break;
        pool.allocations[pool.slots] = allocation;
        pool.buffers[pool.slots] = placed_in_page(allocation);
    }
    if (pool.slots == 0) return PassStatus::no_memory;

    // The progress hooks run on the calling thread (see report_written): start here,
    // updates as the chunks are written; finish is the caller's, once the output is kept.
    if (hooks.start != nullptr) hooks.start(hooks.context);
    pass.writeback = out.regular ? begin_writeback(out.handle) : nullptr;
    PassStatus status = pool.slots == 1 ? run_inline(pass, first_key, pool.buffers[0])
                                        : run_threaded(pool, std::min(threads, pool.slots), first_key);
    for (unsigned s = 0; s < pool.slots; ++s) free_buffer(pool.allocations[s]);
    if (!end_writeback(pass.writeback) && status == PassStatus::ok) status = PassStatus::write_failed;

    if (status == PassStatus::ok && !sync_output(out)) status = PassStatus::write_failed;
    return status;
}

}  // namespace zel
