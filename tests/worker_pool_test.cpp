// The process-wide pool: the same bytes whatever its state (fresh, warm, busy with
// other callers, unable to start a thread, in the child of a fork), and the progress
// hooks on the thread that called the pass whatever thread wrote.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "filecodec/buffer_pass.h"
#include "filecodec/chunk_plan.h"
#include "filecodec/file_pass.h"
#include "filecodec/worker_pool.h"
#include "platform/fault_seam.h"
#include "tests/pass_runner.h"
#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"
#include "zel/zel.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;

const KeySetting KEY = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};

Bytes encode_with(const Bytes& plain, const PassOptions& options) {
    Bytes out(std::size_t(zel_encoded_size(plain.size())));
    encode_buffer(KEY, plain.data(), plain.size(), out.data(), options);
    return out;
}

TEST(LibraryPool, SameBytesWhateverThePoolsState) {
    const Bytes plain = test::random_bytes((5 << 20) + 13, 21);
    PassOptions one;
    one.threads = 1;
    const Bytes expected = encode_with(plain, one);
    PassOptions many;
    many.threads = 8;
    // Fresh: every helper started by this call.
    end_idle_helpers();
    EXPECT_EQ(encode_with(plain, many), expected) << "fresh pool";
    // Warm: the same helpers woken again, in any order of calls of any size.
    for (const std::size_t size : {std::size_t(1 << 20), plain.size(), std::size_t(70'000)}) {
        const Bytes part(plain.begin(), plain.begin() + std::ptrdiff_t(size));
        EXPECT_EQ(encode_with(part, many), encode_with(part, one)) << "warm pool, " << size;
    }
    // No thread to be had at all: the calling thread does it alone.
    end_idle_helpers();
    arm_thread_fault(1);
    EXPECT_EQ(encode_with(plain, many), expected) << "no thread starts";
    arm_thread_fault(0);
    // Busy: more callers than the pool has helpers for.
    constexpr int CALLERS = 6;
    int wrong = 0;
    std::mutex lock;
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i)
        callers.emplace_back([&] {
            PassOptions all;
            all.threads = MAX_THREADS;
            const bool same = encode_with(plain, all) == expected;
            const std::lock_guard<std::mutex> guard(lock);
            wrong += same ? 0 : 1;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong, 0) << "busy pool";
}

// The child of a fork has none of its parent's helpers; it starts its own.
TEST(PoolAfterFork, TheChildStartsItsOwnHelpers) {
    // qemu-user's own threads do not survive a fork of a threaded guest: its child
    // aborts in the emulator before any of ours runs.
    if (test::running_under_emulator()) GTEST_SKIP() << "an emulator cannot fork a threaded process";
    const Bytes plain = test::random_bytes(3 << 20, 22);
    PassOptions many;
    many.threads = 6;
    const Bytes expected = encode_with(plain, many);  // the parent's helpers are warm now
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(encode_with(plain, many) == expected ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(encode_with(plain, many), expected) << "the parent after the fork";
}

struct ThreadRecord {
    std::thread::id caller;
    std::set<std::thread::id> seen;
    int updates = 0;
};

void note_thread(void* context) { static_cast<ThreadRecord*>(context)->seen.insert(std::this_thread::get_id()); }

// With one thread the caller writes; with two, whichever finishes the next chunk
// does; with many, the caller only writes. Every hook must run on the caller.
TEST(LibraryPool, ProgressComesFromTheCallingThreadWithAnyCount) {
    test::TempDir dir;
    test::write_file(dir / "plain", test::as_string(test::random_bytes(4 << 20, 23)));
    for (const unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
        for (const bool encoding : {true, false}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + (encoding ? " encode" : " decode"));
            ThreadRecord record;
            record.caller = std::this_thread::get_id();
            ProgressHooks hooks;
            hooks.context = &record;
            hooks.start = note_thread;
            hooks.finish = note_thread;
            hooks.update = [](void* context, std::uint64_t, std::uint64_t) {
                note_thread(context);
                ++static_cast<ThreadRecord*>(context)->updates;
            };
            PassOptions options;
            options.threads = threads;
            options.chunk_blocks = threads == 0 ? 0 : 1024;  // many chunks, so that helpers write
            const RunStatus status = encoding ? transform_file(true, (dir / "plain").c_str(), (dir / "coded").c_str(),
                                                               KEY, hooks, options, nullptr, 0, NO_INTERRUPTS)
                                              : transform_file(false, (dir / "coded").c_str(), (dir / "back").c_str(),
                                                               KEY, hooks, options, nullptr, 0, NO_INTERRUPTS);
            ASSERT_EQ(status, RunStatus::done);
            // Blocks 0, 512, ... up to the padding block, which both bodies end with.
            EXPECT_EQ(record.updates, int((4 << 20) / BLOCK_BYTES / PROGRESS_BLOCK_INTERVAL) + 1);
            EXPECT_EQ(record.seen, std::set<std::thread::id>{record.caller});
        }
    }
    EXPECT_EQ(test::read_file(dir / "back"), test::read_file(dir / "plain"));
}

}  // namespace
}  // namespace zel
