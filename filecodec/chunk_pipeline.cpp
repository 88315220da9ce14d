#include "filecodec/chunk_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cpu.h"
#include "platform/fault_seam.h"

namespace zel {

namespace {

constexpr unsigned SLOTS_PER_WORKER = 2;
constexpr unsigned MAX_SLOTS = MAX_THREADS * SLOTS_PER_WORKER;
// The writer takes every chunk that is ready, up to this many, in one write: fewer
// calls, and fewer wake-ups of workers waiting for a slot.
constexpr unsigned MAX_GATHER = 16;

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

struct Pass {
    const PassPlan* plan;
    int out_fd;
    BlockRun transform;
    const ProgressHooks* hooks;
    std::uint64_t chunk_blocks;
    std::uint64_t chunk_count;
    KeyMatrix chunk_jump;  // the register over one whole chunk
};

// *key is the chunk's first key, and is left at the next chunk's.
bool read_and_transform(const Pass& pass, std::uint64_t chunk, KeyRegister* key, std::uint8_t* buffer) {
    const ChunkSpan s = span_of(*pass.plan, pass.chunk_blocks, chunk);
    if (!read_at(pass.plan->in_fd, buffer, s.supplied, pass.plan->body_offset + s.offset)) return false;
    std::memset(buffer + s.supplied, 0, s.length - s.supplied);
    pass.transform(buffer, s.length / BLOCK_BYTES, key);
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

// Consecutive chunks first..first+count-1, in one call where possible.
bool write_chunks(const Pass& pass, std::uint64_t first, unsigned count, std::uint8_t* const* buffers) {
    static_assert(MAX_GATHER <= MAX_WRITE_PIECES);
    WritePiece pieces[MAX_GATHER] = {};
    for (unsigned i = 0; i < count; ++i)
        pieces[i] = {buffers[i], std::size_t(span_of(*pass.plan, pass.chunk_blocks, first + i).kept)};
    if (!write_all_pieces(pass.out_fd, pieces, count)) return false;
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

// The shared state of a threaded pass. Chunks in flight (claimed, not yet written)
// are always consecutive and at most one per slot, so chunk c's entry is c % slots.
struct Pool {
    const Pass* pass;
    unsigned slots = 0;
    std::uint8_t* buffers[MAX_SLOTS] = {};

    std::mutex lock;
    std::condition_variable chunk_ready;  // the writer waits here
    std::condition_variable slot_freed;   // workers wait here
    unsigned free_slots[MAX_SLOTS] = {};  // a stack of the slots no chunk holds
    unsigned free_count = 0;
    unsigned slot_of_chunk[MAX_SLOTS] = {};
    bool chunk_done[MAX_SLOTS] = {};
    std::uint64_t next_chunk = 0;
    KeyRegister next_key = 0;
    PassStatus status = PassStatus::ok;

    void fail(PassStatus why) {
        if (status == PassStatus::ok) status = why;
        chunk_ready.notify_all();
        slot_freed.notify_all();
    }
};

void work(Pool& pool) {
    const Pass& pass = *pool.pass;
    std::unique_lock<std::mutex> guard(pool.lock);
    for (;;) {
        pool.slot_freed.wait(guard, [&] {
            return pool.status != PassStatus::ok || pool.next_chunk >= pass.chunk_count || pool.free_count > 0;
        });
        if (pool.status != PassStatus::ok || pool.next_chunk >= pass.chunk_count) return;
        const unsigned slot = pool.free_slots[--pool.free_count];
        const std::uint64_t chunk = pool.next_chunk++;
        KeyRegister key = pool.next_key;
        pool.next_key = apply_jump(pass.chunk_jump, key);
        pool.slot_of_chunk[chunk % pool.slots] = slot;

        guard.unlock();
        const bool ok = read_and_transform(pass, chunk, &key, pool.buffers[slot]);
        guard.lock();
        if (!ok) {
            pool.fail(PassStatus::read_failed);
            return;
        }
        pool.chunk_done[chunk % pool.slots] = true;
        pool.chunk_ready.notify_one();
    }
}

extern "C" void* worker_main(void* arg) {
    work(*static_cast<Pool*>(arg));
    return nullptr;
}

// Returns when every chunk is written or the pass has failed (pool.status says).
void write_in_order(Pool& pool) {
    const Pass& pass = *pool.pass;
    for (std::uint64_t chunk = 0; chunk < pass.chunk_count;) {
        unsigned slots[MAX_GATHER];
        std::uint8_t* buffers[MAX_GATHER];
        unsigned count = 0;
        {
            std::unique_lock<std::mutex> guard(pool.lock);
            pool.chunk_ready.wait(guard, [&] {
                return pool.chunk_done[chunk % pool.slots] || pool.status != PassStatus::ok;
            });
            if (pool.status != PassStatus::ok) return;
            // Never more than the slots, or the entries would wrap onto this chunk.
            while (count < std::min(MAX_GATHER, pool.slots) && chunk + count < pass.chunk_count &&
                   pool.chunk_done[(chunk + count) % pool.slots]) {
                slots[count] = pool.slot_of_chunk[(chunk + count) % pool.slots];
                buffers[count] = pool.buffers[slots[count]];
                ++count;
            }
        }
        const bool ok = write_chunks(pass, chunk, count, buffers);
        const std::lock_guard<std::mutex> guard(pool.lock);
        if (!ok) {
            pool.fail(PassStatus::write_failed);
            return;
        }
        for (unsigned i = 0; i < count; ++i) {
            pool.chunk_done[(chunk + i) % pool.slots] = false;
            pool.free_slots[pool.free_count++] = slots[i];
        }
        pool.slot_freed.notify_all();
        chunk += count;
    }
}

PassStatus run_threaded(Pool& pool, unsigned workers, KeyRegister first_key) {
    pool.next_key = first_key;
    for (unsigned s = 0; s < pool.slots; ++s) pool.free_slots[pool.free_count++] = s;
    pthread_t threads[MAX_THREADS];
    unsigned started = 0;
    for (; started < workers; ++started)
        if (pthread_create(&threads[started], nullptr, worker_main, &pool) != 0) break;
    if (started == 0) return run_inline(*pool.pass, first_key, pool.buffers[0]);
    write_in_order(pool);
    for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
    return pool.status;
}

std::uint64_t default_chunk_blocks(std::uint64_t body_blocks, std::uint64_t workers) {
    if (workers == 1) return MIN_CHUNK_BLOCKS;
    const std::uint64_t share = body_blocks / (workers * CHUNKS_PER_WORKER);
    const std::uint64_t rounded = (share + MIN_CHUNK_BLOCKS - 1) / MIN_CHUNK_BLOCKS * MIN_CHUNK_BLOCKS;
    return std::clamp(rounded, MIN_CHUNK_BLOCKS, MAX_CHUNK_BLOCKS);
}

}  // namespace

PassStatus run_chunks(const PassPlan& plan, const OutputFile& out, KeyRegister first_key, BlockRun transform,
                      const ProgressHooks& hooks, const PassOptions& options) {
    Pass pass;
    pass.plan = &plan;
    pass.out_fd = out.fd;
    pass.transform = transform;
    pass.hooks = &hooks;
    const std::uint64_t body_blocks = plan.body_bytes / BLOCK_BYTES;
    const std::uint64_t worker_limit =
        std::clamp<std::uint64_t>(options.threads != 0 ? options.threads : usable_cpu_count(), 1, MAX_THREADS);
    pass.chunk_blocks = options.chunk_blocks != 0 ? options.chunk_blocks : default_chunk_blocks(body_blocks, worker_limit);
    pass.chunk_count = (body_blocks + pass.chunk_blocks - 1) / pass.chunk_blocks;
    pass.chunk_jump = key_jump(pass.chunk_blocks);
    const auto workers = unsigned(std::min(worker_limit, pass.chunk_count));

    // Fewer slots than planned when memory runs short; none at all only when not even
    // one chunk buffer can be had. Two slots per worker let a worker go on while the
    // writer still holds its last chunk.
    Pool pool;
    pool.pass = &pass;
    const unsigned wanted = workers == 1 ? 1 : workers * SLOTS_PER_WORKER;
    const std::size_t buffer_bytes = std::size_t(std::min(pass.chunk_blocks * BLOCK_BYTES, plan.body_bytes));
    for (; pool.slots < wanted; ++pool.slots) {
        pool.buffers[pool.slots] =
            fault_on_allocation() ? nullptr : static_cast<std::uint8_t*>(std::malloc(buffer_bytes));
        if (pool.buffers[pool.slots] == nullptr) break;
    }
    if (pool.slots == 0) return PassStatus::no_memory;

    if (hooks.start != nullptr) hooks.start(hooks.context);
    PassStatus status = pool.slots == 1 ? run_inline(pass, first_key, pool.buffers[0])
                                        : run_threaded(pool, std::min(workers, pool.slots), first_key);
    for (unsigned s = 0; s < pool.slots; ++s) std::free(pool.buffers[s]);

    if (status == PassStatus::ok && !sync_output(out)) status = PassStatus::write_failed;
    if (status == PassStatus::ok && hooks.finish != nullptr) hooks.finish(hooks.context);
    return status;
}

}  // namespace zel
