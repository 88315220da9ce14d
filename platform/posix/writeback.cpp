#include "platform/writeback.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/file_io.h"
#include "platform/posix/sync.h"
#include "platform/thread.h"
#endif

namespace zel {

#if defined(__linux__)

// The written pages reach the device early (sync_file_range), but a device with a
// volatile cache, or a virtual disk whose host buffers the writes, holds them until a
// flush, and a single flush at the end then waits for all of them. A helper thread
// flushes over and over while the pass runs, so that the device's own writing overlaps
// the pass; the writer never waits for it.
struct Writeback {
    int fd = -1;
    std::mutex lock;
    std::condition_variable wake;
    enum class Helper { not_started, running, unavailable } helper = Helper::not_started;
    Thread thread;
    // Guarded by `lock`: the helper flushes until it has caught up with the requests.
    std::uint64_t requested = 0, flushed = 0;
    bool stopping = false;
    bool failed = false;
    SystemError error = 0;  // the failed flush's, for the writer's thread
};

namespace {

void flush_main(void* arg) {
    Writeback& w = *static_cast<Writeback*>(arg);
    std::unique_lock<std::mutex> guard(w.lock);
    for (;;) {
        w.wake.wait(guard, [&] { return w.requested != w.flushed || w.stopping; });
        // A request already made is honoured even when stopping: the final sync is
        // then cheap, and a failure here is never lost.
        if (w.requested == w.flushed) return;
        const std::uint64_t target = w.requested;
        guard.unlock();
        const bool ok = sync_descriptor(w.fd, fdatasync);
        const SystemError error = ok ? 0 : saved_system_error();
        guard.lock();
        if (!ok) {
            w.failed = true;
            w.error = error;
            return;
        }
        w.flushed = target;
    }
}

}  // namespace

Writeback* begin_writeback(FileHandle file) {
    Writeback* w = new (std::nothrow) Writeback;
    if (w != nullptr) w->fd = int(file);
    return w;
}

void start_writeback(Writeback* w, std::uint64_t offset) {
    if (w == nullptr) return;
    // A length of 0 runs to the end of the file. Pages already on their way are left
    // alone, so overlapping calls cost little.
    (void)sync_file_range(w->fd, off64_t(offset), 0, SYNC_FILE_RANGE_WRITE);
    const std::lock_guard<std::mutex> guard(w->lock);
    if (w->helper == Writeback::Helper::not_started)
        w->helper =
            start_thread(&w->thread, flush_main, w) ? Writeback::Helper::running : Writeback::Helper::unavailable;
    if (w->helper != Writeback::Helper::running) return;
    ++w->requested;
    w->wake.notify_one();
}

bool end_writeback(Writeback* w) {
    if (w == nullptr) return true;
    bool running = false;
    {
        const std::lock_guard<std::mutex> guard(w->lock);
        w->stopping = true;
        running = w->helper == Writeback::Helper::running;
        w->wake.notify_one();
    }
    if (running) join_thread(&w->thread);
    const bool ok = !w->failed;
    const SystemError error = w->error;
    delete w;
    if (!ok) restore_system_error(error);
    return ok;
}

#else

Writeback* begin_writeback(FileHandle) { return nullptr; }
void start_writeback(Writeback*, std::uint64_t) {}
bool end_writeback(Writeback*) { return true; }

#endif

}  // namespace zel
