#include "filecodec/chunk_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cpu.h"

namespace zel {

namespace {

struct Pipeline {
    const PassPlan* plan;
    int out_fd;
    BlockRun transform;
    const ProgressHooks* hooks;
    std::uint64_t chunk_blocks;
    std::uint64_t chunk_count;
    KeyMatrix chunk_jump;  // the register over one whole chunk

    std::mutex claim_lock;
    std::uint64_t next_chunk = 0;
    KeyRegister next_key;

    std::mutex turn_lock;
    std::condition_variable turn_passed;
    std::uint64_t turn = 0;  // the chunk whose turn it is to be written

    std::atomic<PassStatus> status{PassStatus::ok};

    void fail(PassStatus why) {
        PassStatus expected = PassStatus::ok;
        status.compare_exchange_strong(expected, why);
        const std::lock_guard<std::mutex> guard(turn_lock);
        turn_passed.notify_all();
    }
    bool failed() const { return status.load(std::memory_order_relaxed) != PassStatus::ok; }
};

struct Worker {
    Pipeline* pipeline;
    std::uint8_t* buffer;
    pthread_t thread;
};

bool claim(Pipeline& p, std::uint64_t* chunk, KeyRegister* key) {
    const std::lock_guard<std::mutex> guard(p.claim_lock);
    if (p.next_chunk >= p.chunk_count || p.failed()) return false;
    *chunk = p.next_chunk++;
    *key = p.next_key;
    p.next_key = apply_jump(p.chunk_jump, p.next_key);
    return true;
}

bool wait_for_turn(Pipeline& p, std::uint64_t chunk) {
    std::unique_lock<std::mutex> guard(p.turn_lock);
    p.turn_passed.wait(guard, [&] { return p.turn == chunk || p.failed(); });
    return !p.failed();
}

void pass_turn(Pipeline& p) {
    const std::lock_guard<std::mutex> guard(p.turn_lock);
    ++p.turn;
    p.turn_passed.notify_all();
}

void report_progress(const Pipeline& p, std::uint64_t first_block, std::uint64_t end_block) {
    if (p.hooks->update == nullptr) return;
    const std::uint64_t step = PROGRESS_BLOCK_INTERVAL;
    for (std::uint64_t i = (first_block + step - 1) / step * step; i < end_block; i += step)
        p.hooks->update(p.hooks->context, i, p.plan->progress_divisor);
}

void process_chunks(Worker& w) {
    Pipeline& p = *w.pipeline;
    const PassPlan& plan = *p.plan;
    std::uint64_t chunk = 0;
    KeyRegister key = 0;
    while (claim(p, &chunk, &key)) {
        const std::uint64_t offset = chunk * p.chunk_blocks * BLOCK_BYTES;
        const std::uint64_t length = std::min(p.chunk_blocks * BLOCK_BYTES, plan.body_bytes - offset);
        const std::uint64_t supplied = plan.in_bytes > offset ? std::min(length, plan.in_bytes - offset) : 0;
        if (!read_at(plan.in_fd, w.buffer, supplied, plan.body_offset + offset)) {
            p.fail(PassStatus::read_failed);
            return;
        }
        std::memset(w.buffer + supplied, 0, length - supplied);
        p.transform(w.buffer, length / BLOCK_BYTES, &key);

        if (!wait_for_turn(p, chunk)) return;
        const std::uint64_t kept = plan.out_bytes > offset ? std::min(length, plan.out_bytes - offset) : 0;
        if (!write_all(p.out_fd, w.buffer, kept)) {
            p.fail(PassStatus::write_failed);
            return;
        }
        report_progress(p, offset / BLOCK_BYTES, (offset + length) / BLOCK_BYTES);
        pass_turn(p);
    }
}

extern "C" void* worker_main(void* arg) {
    process_chunks(*static_cast<Worker*>(arg));
    return nullptr;
}

unsigned thread_count(const PassOptions& options, std::uint64_t chunk_count) {
    const std::uint64_t wanted = options.threads != 0 ? options.threads : usable_cpu_count();
    return unsigned(std::clamp<std::uint64_t>(std::min<std::uint64_t>(wanted, chunk_count), 1, MAX_THREADS));
}

}  // namespace

PassStatus run_chunks(const PassPlan& plan, const OutputFile& out, KeyRegister first_key, BlockRun transform,
                      const ProgressHooks& hooks, const PassOptions& options) {
    Pipeline p;
    p.plan = &plan;
    p.out_fd = out.fd;
    p.transform = transform;
    p.hooks = &hooks;
    p.chunk_blocks = options.chunk_blocks != 0 ? options.chunk_blocks : DEFAULT_CHUNK_BLOCKS;
    const std::uint64_t body_blocks = plan.body_bytes / BLOCK_BYTES;
    p.chunk_count = (body_blocks + p.chunk_blocks - 1) / p.chunk_blocks;
    p.next_key = first_key;
    p.chunk_jump = key_jump(p.chunk_blocks);

    // Fewer workers than asked for when memory or threads run short; none at all only
    // when not even one chunk buffer can be had.
    Worker workers[MAX_THREADS];
    unsigned count = 0;
    const unsigned wanted = thread_count(options, p.chunk_count);
    const std::size_t buffer_bytes = std::size_t(std::min(p.chunk_blocks * BLOCK_BYTES, plan.body_bytes));
    for (; count < wanted; ++count) {
        workers[count].pipeline = &p;
        workers[count].buffer = static_cast<std::uint8_t*>(std::malloc(buffer_bytes));
        if (workers[count].buffer == nullptr) break;
    }
    if (count == 0) return PassStatus::no_memory;

    if (hooks.start != nullptr) hooks.start(hooks.context);
    unsigned started = 1;  // worker 0 is this thread
    for (; started < count; ++started)
        if (pthread_create(&workers[started].thread, nullptr, worker_main, &workers[started]) != 0) break;
    process_chunks(workers[0]);
    for (unsigned i = 1; i < started; ++i) pthread_join(workers[i].thread, nullptr);
    for (unsigned i = 0; i < count; ++i) std::free(workers[i].buffer);

    PassStatus status = p.status.load();
    if (status == PassStatus::ok && !sync_output(out)) status = PassStatus::write_failed;
    if (status == PassStatus::ok && hooks.finish != nullptr) hooks.finish(hooks.context);
    return status;
}

}  // namespace zel
