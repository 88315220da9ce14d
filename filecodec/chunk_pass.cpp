#include "filecodec/chunk_pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "filecodec/format.h"
#include "filecodec/worker_pool.h"
#include "platform/file_io.h"
#include "platform/memory.h"
#include "platform/secret.h"
#include "platform/tree.h"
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
constexpr std::size_t CACHE_PIECE_BYTES = std::size_t(CACHE_PIECE_BLOCKS * BLOCK_BYTES);

// Where chunk c lies in the range and how much of it the source supplies and the
// sink keeps.
struct ChunkSpan {
    std::uint64_t offset, length, supplied, kept;
};

// The registers of one block, for each run of the cipher.
struct ChunkKeys {
    KeyRegister run, then;
};

// A pass under way: set before any thread starts, read-only after.
struct Run {
    const ChunkPass* pass;
    const ProgressHooks* hooks;
    const PassOptions* options;
    Writeback* writeback;  // null: none (not a regular file, not durable, or the system has none)
    std::uint64_t range_bytes;
    std::uint64_t chunk_blocks;
    std::uint64_t chunk_count;
};

ChunkSpan span_of(const Run& run, std::uint64_t chunk) {
    const ChunkPass& p = *run.pass;
    ChunkSpan s;
    s.offset = chunk * run.chunk_blocks * BLOCK_BYTES;
    s.length = std::min(run.chunk_blocks * BLOCK_BYTES, run.range_bytes - s.offset);
    s.supplied = p.source.supplied > s.offset ? std::min(s.length, p.source.supplied - s.offset) : 0;
    s.kept = p.sink.kept > s.offset ? std::min(s.length, p.sink.kept - s.offset) : 0;
    return s;
}

ChunkKeys keys_at(const ChunkCipher& c, std::uint64_t block) {
    return {advance_key_by(c.key, block), c.then != nullptr ? advance_key_by(c.then_key, block) : 0};
}

void advance_keys(const ChunkCipher& c, ChunkKeys* keys, std::uint64_t blocks) {
    keys->run = advance_key_by(keys->run, blocks);
    if (c.then != nullptr) keys->then = advance_key_by(keys->then, blocks);
}

// Leaves *keys at the block after the last.
void apply_cipher(const ChunkCipher& c, std::uint8_t* data, std::uint64_t blocks, ChunkKeys* keys) {
    c.run(data, std::size_t(blocks), &keys->run);
    if (c.then != nullptr) c.then(data, std::size_t(blocks), &keys->then);
}

bool asked_to_stop(const Run& run) {
    return run.options->stop != nullptr && run.options->stop(run.options->stop_context);
}

// The range's bytes at..at+length into to: what the source supplies of them, zeros
// for the rest. A chunk is at most MAX_CHUNK_BLOCKS long, so its sizes fit size_t.
bool fill_from_source(const Run& run, std::uint64_t at, std::uint64_t length, std::uint8_t* to) {
    const ChunkSource& source = run.pass->source;
    const auto supplied = std::size_t(source.supplied > at ? std::min(length, source.supplied - at) : 0);
    if (source.bytes != nullptr) {
        if (supplied > 0 && source.bytes + at != to) std::memcpy(to, source.bytes + at, supplied);
    } else if (!read_at(source.file, to, supplied, source.offset + at)) {
        return false;
    }
    std::memset(to + supplied, 0, std::size_t(length) - supplied);
    return true;
}

// Whether the bytes the sink drops (a decoded body's padding) came out zero, as they
// do under the right key; asked only where the options check them.
bool padding_fits(const Run& run, const std::uint8_t* chunk, std::uint64_t kept, std::uint64_t length) {
    if (!run.options->check_padding) return true;
    for (std::uint64_t i = kept; i < length; ++i)
        if (chunk[i] != 0) return false;
    return true;
}

// A chunk for a file or a comparison: into the buffer, through the cipher, and
// compared where the sink compares. *keys is the chunk's first, left at the next's.
PassStatus fill_and_transform(const Run& run, std::uint64_t chunk, ChunkKeys* keys, const ChunkBuffer& buffer) {
    const ChunkSpan s = span_of(run, chunk);
    if (!fill_from_source(run, s.offset, s.length, buffer.data)) return PassStatus::read_failed;
    apply_cipher(run.pass->cipher, buffer.data, s.length / BLOCK_BYTES, keys);
    if (!padding_fits(run, buffer.data, s.kept, s.length)) return PassStatus::wrong_key;
    const ChunkSink& sink = run.pass->sink;
    if (sink.kind != SinkKind::compare) return PassStatus::ok;
    const auto length = std::size_t(s.length);
    if (!read_at(sink.compared, buffer.compare, length, sink.compared_offset + s.offset))
        return PassStatus::read_failed;
    return std::memcmp(buffer.data, buffer.compare, length) == 0 ? PassStatus::ok : PassStatus::differs;
}

// Bytes at..at+n of the range through a piece on the stack, the first `kept` of the
// result to target. Out of line, so that a call that needs no piece (most) does not
// pay for the stack it takes.
[[gnu::noinline]] bool through_piece(const Run& run, std::uint64_t at, std::uint64_t n, std::uint64_t kept,
                                     ChunkKeys* keys, std::uint8_t* target) {
    std::uint8_t piece[CACHE_PIECE_BYTES];
    if (!fill_from_source(run, at, n, piece)) return false;
    apply_cipher(run.pass->cipher, piece, n / BLOCK_BYTES, keys);
    // A body that keeps nothing (a short stream's padding alone) may have no target.
    if (kept > 0) std::memcpy(target, piece, std::size_t(kept));
    return true;
}

// A chunk in the sink's memory itself: the kernels take blocks at any address. Bytes
// read from a file go in with one read; bytes copied, in pieces that stay in the
// core's cache between the copy and the cipher. Blocks the sink keeps only part of
// (a decoded body's padding) go through a piece on the stack.
PassStatus transform_in_memory(const Run& run, std::uint64_t chunk, ChunkKeys* keys) {
    const ChunkSpan s = span_of(run, chunk);
    const ChunkPass& p = *run.pass;
    for (std::uint64_t done = 0; done < s.length;) {
        const std::uint64_t at = s.offset + done, left = s.length - done;
        const std::uint64_t whole_kept = std::min(left, s.kept > done ? s.kept - done : 0) / BLOCK_BYTES * BLOCK_BYTES;
        if (whole_kept > 0) {
            std::uint8_t* const target = p.sink.bytes + at;
            const std::uint64_t n =
                p.source.bytes == nullptr ? whole_kept : std::min<std::uint64_t>(whole_kept, CACHE_PIECE_BYTES);
            if (!fill_from_source(run, at, n, target)) return PassStatus::read_failed;
            apply_cipher(p.cipher, target, n / BLOCK_BYTES, keys);
            done += n;
            continue;
        }
        const std::uint64_t n = std::min<std::uint64_t>(left, CACHE_PIECE_BYTES);
        const std::uint64_t kept = s.kept > done ? std::min(n, s.kept - done) : 0;
        // A body that keeps nothing (a short stream's padding alone) may have no target.
        if (!through_piece(run, at, n, kept, keys, kept > 0 ? p.sink.bytes + at : nullptr))
            return PassStatus::read_failed;
        done += n;
    }
    return PassStatus::ok;
}

void report_progress(const Run& run, std::uint64_t chunk) {
    const ProgressHooks& hooks = *run.hooks;
    const ChunkSpan s = span_of(run, chunk);
    if (hooks.moved != nullptr) hooks.moved(hooks.context, s.offset + s.length);
    if (hooks.update == nullptr) return;
    const std::uint64_t first = s.offset / BLOCK_BYTES, end = (s.offset + s.length) / BLOCK_BYTES;
    const std::uint64_t step = PROGRESS_BLOCK_INTERVAL;
    for (std::uint64_t i = (first + step - 1) / step * step; i < end; i += step)
        hooks.update(hooks.context, i, run.pass->progress_divisor);
}

// Every `every` chunks, whatever was written since the last time; the range's offset
// stands for the file's, a header's few bytes earlier.
void hand_to_disk(const Run& run, std::uint64_t first, std::uint64_t count) {
    if (run.writeback == nullptr) return;
    const std::uint64_t chunk_bytes = run.chunk_blocks * BLOCK_BYTES;
    const std::uint64_t every = std::max<std::uint64_t>(1, WRITEBACK_BYTES / chunk_bytes);
    if ((first + count) / every != first / every) start_writeback(run.writeback, (first - first % every) * chunk_bytes);
}

// Consecutive chunks first..first+count-1 into the sink, in one call where possible;
// only one thread at a time writes. A comparison has nothing to write. The calling
// thread reports them (see report_written).
bool write_chunks(const Run& run, std::uint64_t first, unsigned count, std::uint8_t* const* buffers) {
    static_assert(MAX_GATHER + 1 <= MAX_WRITE_PIECES);
    const ChunkSink& sink = run.pass->sink;
    if (sink.kind != SinkKind::file) return true;
    WritePiece pieces[MAX_GATHER + 1] = {};
    unsigned n = 0;
    if (first == 0 && sink.prefix_bytes > 0) pieces[n++] = {sink.prefix, sink.prefix_bytes};
    for (unsigned i = 0; i < count; ++i) pieces[n++] = {buffers[i], std::size_t(span_of(run, first + i).kept)};
    if (!write_all_pieces(sink.out->handle, pieces, n)) return false;
    hand_to_disk(run, first, count);
    return true;
}

// One thread does everything, chunk after chunk, in one buffer (none for memory); the
// registers simply run on from one chunk into the next.
PassStatus run_inline(const Run& run, const ChunkBuffer* buffer) {
    ChunkKeys keys = keys_at(run.pass->cipher, run.pass->first_block);
    const bool reports = run.hooks->update != nullptr || run.hooks->moved != nullptr;
    for (std::uint64_t chunk = 0; chunk < run.chunk_count; ++chunk) {
        if (asked_to_stop(run)) return PassStatus::stopped;
        const PassStatus status =
            buffer == nullptr ? transform_in_memory(run, chunk, &keys) : fill_and_transform(run, chunk, &keys, *buffer);
        if (status != PassStatus::ok) return status;
        if (buffer != nullptr && !write_chunks(run, chunk, 1, &buffer->data)) return PassStatus::write_failed;
        if (reports) report_progress(run, chunk);
    }
    return PassStatus::ok;
}

// A stream, on one thread, chunk after chunk as the bytes come. A stream whose end
// ends the range has its last chunk padded to whole blocks (1 to 8 zero bytes).
PassStatus run_stream(const Run& run, const ChunkBuffer& buffer, std::uint64_t* streamed) {
    const ChunkPass& p = *run.pass;
    const bool open_ended = p.source.end_ends_range;
    const auto capacity = std::size_t(run.chunk_blocks * BLOCK_BYTES);
    ChunkKeys keys = keys_at(p.cipher, p.first_block);
    std::uint64_t total = 0;
    for (std::uint64_t offset = 0; open_ended || offset < run.range_bytes;) {
        if (asked_to_stop(run)) return PassStatus::stopped;
        const auto wanted =
            open_ended ? capacity : std::size_t(std::min<std::uint64_t>(capacity, run.range_bytes - offset));
        std::size_t got = 0;
        bool failed = false;
        const bool full = fill_from_stream(p.source.file, buffer.data, wanted, &got, &failed);
        total += got;
        if (failed || (open_ended && total > p.source.supplied)) return PassStatus::read_failed;
        if (!full && !open_ended) return PassStatus::input_short;
        const std::size_t length = full ? got : got + std::size_t(pad_count(total));
        std::memset(buffer.data + got, 0, length - got);
        apply_cipher(p.cipher, buffer.data, length / BLOCK_BYTES, &keys);
        const auto kept = std::size_t(p.sink.kept > offset ? std::min<std::uint64_t>(length, p.sink.kept - offset) : 0);
        if (!padding_fits(run, buffer.data, kept, length)) return PassStatus::wrong_key;
        const WritePiece pieces[] = {{p.sink.prefix, offset == 0 ? p.sink.prefix_bytes : 0}, {buffer.data, kept}};
        if (!write_all_pieces(p.sink.out->handle, pieces, 2)) return PassStatus::write_failed;
        if (run.hooks->moved != nullptr) run.hooks->moved(run.hooks->context, total);
        offset += length;
        if (!full) break;
    }
    *streamed = total;
    return PassStatus::ok;
}

// The shared state of a threaded pass (the threads come from the process's worker
// pool). In the sink's memory the chunks need no buffers and no order. Otherwise
// chunk c uses slot c % slots; a thread may claim chunk c only while c < written +
// slots, so the chunks in flight (claimed, not yet written) never share a slot.
struct SharedPass {
    // Set before any thread starts, read-only after.
    const Run* run = nullptr;
    bool in_memory = false;
    unsigned slots = 0;
    ChunkBuffer buffers[MAX_SLOTS] = {};
    bool threads_write = false;  // whoever finishes the next chunk writes it

    // Everything below is guarded by `lock`. A slot's buffer belongs to the thread
    // that claimed its chunk until chunk_done is set, then to the thread writing it
    // until `written` passes it; the lock hands it over.
    std::mutex lock;
    std::condition_variable chunk_ready;  // a chunk is done or the pass failed: the writer waits here
    std::condition_variable room;         // a chunk is written or the pass failed: claims wait here
    std::uint64_t next_chunk = 0;         // the next chunk to claim
    ChunkKeys next_keys{};                // and its first registers
    std::uint64_t written = 0;            // chunks before this one are in the sink
    bool writing = false;                 // a thread is writing chunks from `written` on
    bool chunk_done[MAX_SLOTS] = {};      // by slot: the chunk in it is transformed
    PassStatus status = PassStatus::ok;
    SystemError error = 0;  // the cause of the failure that set `status`, as the failing thread had it

    // The calling thread's alone: chunks before this one are reported.
    std::uint64_t reported = 0;

    // A chunk is left to claim and its slot is free (the lock held).
    bool claimable() const { return next_chunk < run->chunk_count && (in_memory || next_chunk < written + slots); }

    void fail(PassStatus why, SystemError cause = 0) {
        if (status == PassStatus::ok) {
            status = why;
            error = cause;
        }
        chunk_ready.notify_all();
        room.notify_all();
    }
};

// Writes every chunk that is ready in order from `written` on, unless another thread
// is at it already (it will find these chunks before it stops). The lock is held on
// entry and exit, and dropped during each write.
void write_ready(SharedPass& shared, std::unique_lock<std::mutex>& guard) {
    const Run& run = *shared.run;
    if (shared.writing) return;
    shared.writing = true;
    while (shared.status == PassStatus::ok && shared.written < run.chunk_count &&
           shared.chunk_done[shared.written % shared.slots]) {
        const std::uint64_t first = shared.written;
        std::uint8_t* buffers[MAX_GATHER];
        unsigned count = 0;
        // Never more than the slots, or the entries would wrap onto the first chunk.
        while (count < std::min(MAX_GATHER, shared.slots) && first + count < run.chunk_count &&
               shared.chunk_done[(first + count) % shared.slots]) {
            buffers[count] = shared.buffers[(first + count) % shared.slots].data;
            ++count;
        }
        guard.unlock();
        const bool ok = write_chunks(run, first, count, buffers);
        const SystemError error = ok ? 0 : saved_system_error();
        guard.lock();
        if (!ok) {
            shared.fail(PassStatus::write_failed, error);
            break;
        }
        for (unsigned i = 0; i < count; ++i) shared.chunk_done[(first + i) % shared.slots] = false;
        shared.written = first + count;
        // One thread woken here wakes the next as it claims (see claim_and_transform):
        // waking them all would cost the writer a system call and a processor
        // interrupt for each, and send them all at the lock at once. At the end every
        // waiting thread must go.
        if (shared.next_chunk >= run.chunk_count)
            shared.room.notify_all();
        else
            shared.room.notify_one();
    }
    shared.writing = false;
}

// The progress of the chunks written since the last report, up to `written`; on the
// calling thread only, with the lock not held, so that the hooks run where the pass
// was called, one call after another, in block order.
void report_written(SharedPass& shared, std::uint64_t written) {
    for (; shared.reported < written; ++shared.reported) report_progress(*shared.run, shared.reported);
}

// Claims chunks in order, the registers of each a jump from the one before;
// transforms each (into its slot, or in the sink's memory) and, when threads write
// themselves, writes what is ready; returns when nothing is left to claim or the pass
// has failed. The calling thread also reports what was written meanwhile.
void claim_and_transform(SharedPass& shared, bool calling_thread) {
    const Run& run = *shared.run;
    std::unique_lock<std::mutex> guard(shared.lock);
    for (;;) {
        shared.room.wait(guard, [&] {
            return shared.status != PassStatus::ok || shared.next_chunk >= run.chunk_count || shared.claimable();
        });
        if (shared.status != PassStatus::ok || shared.next_chunk >= run.chunk_count) return;
        if (asked_to_stop(run)) {
            shared.fail(PassStatus::stopped);
            return;
        }
        const std::uint64_t chunk = shared.next_chunk++;
        ChunkKeys keys = shared.next_keys;
        advance_keys(run.pass->cipher, &shared.next_keys, run.chunk_blocks);
        // Room for another claim: pass the wake-up on to a thread that waits for it.
        if (!shared.in_memory && shared.claimable()) shared.room.notify_one();
        const std::uint64_t written = shared.written;

        guard.unlock();
        if (calling_thread && !shared.in_memory) report_written(shared, written);
        const PassStatus status = shared.in_memory
                                      ? transform_in_memory(run, chunk, &keys)
                                      : fill_and_transform(run, chunk, &keys, shared.buffers[chunk % shared.slots]);
        const SystemError error = status == PassStatus::ok ? 0 : saved_system_error();
        guard.lock();
        if (status != PassStatus::ok) {
            shared.fail(status, error);
            return;
        }
        if (shared.in_memory) continue;
        shared.chunk_done[chunk % shared.slots] = true;
        if (shared.threads_write)
            write_ready(shared, guard);
        else
            shared.chunk_ready.notify_one();
    }
}

void helper_work(void* context) { claim_and_transform(*static_cast<SharedPass*>(context), false); }

// The calling thread as the only writer; returns when every chunk is written or the
// pass has failed.
void write_in_order(SharedPass& shared) {
    const Run& run = *shared.run;
    std::unique_lock<std::mutex> guard(shared.lock);
    while (shared.written < run.chunk_count) {
        shared.chunk_ready.wait(
            guard, [&] { return shared.chunk_done[shared.written % shared.slots] || shared.status != PassStatus::ok; });
        if (shared.status != PassStatus::ok) return;
        write_ready(shared, guard);
        const std::uint64_t written = shared.written;
        guard.unlock();
        report_written(shared, written);
        guard.lock();
    }
}

// The calling thread either computes beside the helpers or is the writer; a helper
// that cannot be had only costs speed.
PassStatus run_threaded(SharedPass& shared, unsigned threads) {
    shared.next_keys = keys_at(shared.run->pass->cipher, shared.run->pass->first_block);
    shared.threads_write = shared.in_memory || threads <= MAX_THREADS_WRITING_THEMSELVES;
    SharedWork work;
    work.run = helper_work;
    work.context = &shared;
    const unsigned helped = share_work(&work, shared.threads_write ? threads - 1 : threads);
    if (shared.threads_write) {
        claim_and_transform(shared, true);
    } else if (helped == 0) {
        end_shared_work(&work);
        return run_inline(*shared.run, &shared.buffers[0]);
    } else {
        write_in_order(shared);
    }
    end_shared_work(&work);
    if (!shared.in_memory) report_written(shared, shared.written);
    // The caller reads the cause on this thread, whichever thread met the failure.
    if (shared.status != PassStatus::ok) restore_system_error(shared.error);
    return shared.status;
}

// The buffer within an allocation PAGE_BYTES longer than the buffer.
std::uint8_t* placed_in_page(void* allocation) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(allocation);
    const std::size_t skip = (BUFFER_PAGE_OFFSET + PAGE_BYTES - address % PAGE_BYTES) % PAGE_BYTES;
    return static_cast<std::uint8_t*>(allocation) + skip;
}

// A range of one chunk in the sink's memory, on the calling thread: a reader's short
// reads, whose whole cost is a few hundred nanoseconds, so it is compiled as one piece.
[[gnu::flatten]] PassStatus run_one_memory_chunk(const Run& run) {
    ChunkKeys keys = keys_at(run.pass->cipher, run.pass->first_block);
    return transform_in_memory(run, 0, &keys);
}

// A pass into the sink's memory: no buffers, no order, no progress.
PassStatus run_in_memory(const Run& run, unsigned threads) {
    if (threads == 1) return run_inline(run, nullptr);
    SharedPass shared;
    shared.run = &run;
    shared.in_memory = true;
    return run_threaded(shared, threads);
}

// A pass through buffers: the caller's for a pass on one thread, else allocated once
// per pass, so that memory stays at a few chunks per thread whatever the file's size.
// Fewer slots than planned (memory short) still work; none at all only when not even
// one chunk buffer can be had. Two slots per thread let a thread go on while its last
// chunk waits to be written, within MAX_BUFFER_BYTES, so that many cores do not take
// the process past 16 MiB.
PassStatus run_buffered(const Run& run, unsigned threads) {
    const ChunkPass& p = *run.pass;
    const bool comparing = p.sink.kind == SinkKind::compare;
    const std::size_t buffer_bytes = std::size_t(std::min(run.chunk_blocks * BLOCK_BYTES, run.range_bytes));
    const ChunkBuffer* own = run.options->buffer;
    if (threads == 1 && own != nullptr && buffer_bytes <= own->bytes && (!comparing || own->compare != nullptr)) {
        if (run.hooks->start != nullptr) run.hooks->start(run.hooks->context);
        return run_inline(run, own);
    }
    SharedPass shared;
    shared.run = &run;
    const unsigned wanted =
        threads == 1 ? 1
                     : unsigned(std::min<std::uint64_t>(threads * SLOTS_PER_THREAD,
                                                        std::max<std::uint64_t>(2, MAX_BUFFER_BYTES / buffer_bytes)));
    while (shared.slots < wanted && allocate_chunk_buffer(&shared.buffers[shared.slots], buffer_bytes, comparing))
        ++shared.slots;
    if (shared.slots == 0) return PassStatus::no_memory;
    // The progress hooks run on the calling thread (see report_written): start here,
    // updates as the chunks are written; finish is the caller's, once the output is kept.
    if (run.hooks->start != nullptr) run.hooks->start(run.hooks->context);
    const PassStatus status =
        shared.slots == 1 ? run_inline(run, &shared.buffers[0]) : run_threaded(shared, std::min(threads, shared.slots));
    const SystemError error = saved_system_error();
    for (unsigned s = 0; s < shared.slots; ++s) free_chunk_buffer(&shared.buffers[s], p.cipher.then != nullptr);
    restore_system_error(error);
    return status;
}

}  // namespace

bool fill_from_stream(FileHandle from, std::uint8_t* buffer, std::size_t capacity, std::size_t* got, bool* failed) {
    *got = 0;
    while (*got < capacity) {
        const long long n = read_some(from, buffer + *got, capacity - *got);
        if (n < 0) *failed = true;
        if (n <= 0) return false;
        *got += std::size_t(n);
    }
    return true;
}

bool allocate_chunk_buffer(ChunkBuffer* buffer, std::size_t bytes, bool comparing) {
    // The compared bytes follow in the same allocation, as far into their page.
    const std::size_t stride = (bytes + PAGE_BYTES - 1) / PAGE_BYTES * PAGE_BYTES;
    void* allocation = allocate_buffer(stride * (comparing ? 2 : 1) + PAGE_BYTES);
    if (allocation == nullptr) return false;
    buffer->allocation = allocation;
    buffer->bytes = bytes;
    buffer->data = placed_in_page(allocation);
    buffer->compare = comparing ? buffer->data + stride : nullptr;
    return true;
}

void free_chunk_buffer(ChunkBuffer* buffer, bool wipe) {
    if (buffer->allocation != nullptr && wipe) wipe_secret(buffer->data, buffer->bytes);
    free_buffer(buffer->allocation);
    *buffer = ChunkBuffer{};
}

PassStatus run_chunk_pass(const ChunkPass& pass, const ProgressHooks& hooks, const PassOptions& options,
                          std::uint64_t* streamed) {
    Run run;
    run.pass = &pass;
    run.hooks = &hooks;
    run.options = &options;
    run.writeback = nullptr;
    run.range_bytes = pass.blocks * BLOCK_BYTES;
    if (pass.sink.kind == SinkKind::memory) {
        if (pass.blocks > 0 && one_memory_chunk(pass.blocks, options)) {
            run.chunk_blocks = pass.blocks;
            run.chunk_count = 1;
            return run_one_memory_chunk(run);
        }
        const ChunkPlan chunks = plan_chunks(pass.blocks, ChunkWork::memory, options);
        run.chunk_blocks = chunks.chunk_blocks;
        run.chunk_count = chunks.chunk_count;
        return run.chunk_count == 0 ? PassStatus::ok : run_in_memory(run, chunks.threads);
    }
    PassOptions one_thread;
    one_thread.threads = 1;
    one_thread.chunk_blocks = options.chunk_blocks;
    const ChunkPlan chunks = plan_chunks(pass.blocks, ChunkWork::files, pass.source.stream ? one_thread : options);
    run.chunk_blocks = chunks.chunk_blocks;
    run.chunk_count = chunks.chunk_count;

    const bool to_file = pass.sink.kind == SinkKind::file;
    const bool durable = to_file && options.durable;
    if (durable && pass.sink.out->regular) run.writeback = begin_writeback(pass.sink.out->handle);
    PassStatus status = PassStatus::ok;
    if (pass.source.stream) {
        const auto capacity = std::size_t(run.chunk_blocks * BLOCK_BYTES);
        ChunkBuffer own;
        const ChunkBuffer* buffer =
            options.buffer != nullptr && options.buffer->bytes >= capacity ? options.buffer : nullptr;
        if (buffer == nullptr && allocate_chunk_buffer(&own, capacity, false)) buffer = &own;
        std::uint64_t total = 0;
        status = buffer == nullptr ? PassStatus::no_memory : run_stream(run, *buffer, &total);
        if (streamed != nullptr) *streamed = total;
        free_chunk_buffer(&own, true);
    } else {
        status = run_buffered(run, chunks.threads);
    }
    const SystemError error = saved_system_error();
    const bool written_back = end_writeback(run.writeback);
    if (status != PassStatus::ok) {
        restore_system_error(error);  // the cause is the pass's, not the clean-up's
        return status;
    }
    if (!written_back || (durable && !sync_output(*pass.sink.out))) return PassStatus::write_failed;
    return PassStatus::ok;
}

}  // namespace zel
