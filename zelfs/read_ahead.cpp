#include "zelfs/read_ahead.h"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/memory.h"
#include "platform/thread.h"

namespace zel {

namespace {

constexpr std::size_t WINDOW_BYTES = std::size_t(1) << 20;
constexpr std::size_t PIECE_BYTES = std::size_t(256) << 10;
constexpr int WINDOWS = 3;
constexpr std::uint64_t SPENT_AFTER_BYTES = std::uint64_t(512) << 10;
constexpr int THREADS = 4;
// Requests this close to where the last one ended count as following it: the kernel
// may send its two requests of a sequential read in either order.
constexpr std::uint64_t NEAR_BYTES = std::uint64_t(2) << 20;

enum class WindowState { empty, pending, ready, failed };

struct Window {
    std::uint8_t* data = nullptr;
    std::uint64_t start = 0;
    std::size_t length = 0;
    WindowState state = WindowState::empty;
};

}  // namespace

struct ReadAhead {
    zel_reader* reader = nullptr;
    int fd = -1;
    off_t opened_size = 0;
    unsigned block_start = 0;
    std::mutex lock;  // everything below
    std::condition_variable settled;
    Window windows[WINDOWS];
    std::uint64_t next_expected = 0;  // where the last read ended
    std::uint64_t ahead_end = 0;      // where the windows asked for end
    unsigned busy = 0;                // windows queued or being filled
    bool dropped = false;             // the source changed size: no more windows
};

namespace {

struct Job {
    ReadAhead* ahead;
    int window;
};

// The threads and their queue, started on first need.
std::mutex pool_lock;
std::condition_variable pool_wake;
std::deque<Job> jobs;
Thread threads[THREADS];
int started = 0;
bool stopping = false;

void fill(const Job& job) {
    ReadAhead& a = *job.ahead;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::uint8_t* data = nullptr;
    {
        const std::lock_guard<std::mutex> guard(a.lock);
        const Window& w = a.windows[job.window];
        start = w.start;
        length = w.length;
        data = w.data;
    }
    // In pieces that the library keeps on this thread: the windows of a file are filled
    // side by side already, and waking the library's helpers for each would cost more.
    std::size_t got = 0;
    bool ok = true;
    // The first piece ends where a block starts.
    std::size_t next = (a.block_start + 8 - std::size_t(start % 8)) % 8;
    if (next == 0) next = PIECE_BYTES;
    while (ok && got < length) {
        std::size_t piece = 0;
        const std::size_t want = std::min(next, length - got);
        ok = zel_reader_pread(a.reader, data + got, want, start + got, &piece) == ZEL_OK && piece > 0;
        got += piece;
        next = PIECE_BYTES;
    }
    const std::lock_guard<std::mutex> guard(a.lock);
    Window& w = a.windows[job.window];
    w.length = got;
    w.state = ok ? WindowState::ready : WindowState::failed;
    --a.busy;
    a.settled.notify_all();
}

void serve_jobs(void*) {
    std::unique_lock<std::mutex> guard(pool_lock);
    for (;;) {
        pool_wake.wait(guard, [] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;
        const Job job = jobs.front();
        jobs.pop_front();
        guard.unlock();
        fill(job);
        guard.lock();
    }
}

// Queues window i of a (its lock held); false when no thread can take it.
bool queue(ReadAhead* a, int i) {
    const std::lock_guard<std::mutex> guard(pool_lock);
    if (stopping) return false;
    if (started < THREADS && (int(jobs.size()) >= started || started == 0)) {
        if (start_thread(&threads[started], serve_jobs, nullptr)) ++started;
    }
    if (started == 0) return false;
    jobs.push_back({a, i});
    pool_wake.notify_one();
    return true;
}

// Asks for the windows from ahead_end on, as far as two windows past the read.
void look_ahead(ReadAhead* a, std::uint64_t read_start, std::uint64_t read_end) {
    const std::uint64_t size = zel_reader_size(a->reader);
    // On a grid of whole windows, as the kernel's requests are on one of their size.
    if (a->ahead_end < read_end) a->ahead_end = read_end / WINDOW_BYTES * WINDOW_BYTES;
    for (int i = 0; i < WINDOWS && a->ahead_end < size && a->ahead_end < read_end + WINDOWS * WINDOW_BYTES; ++i) {
        Window& w = a->windows[i];
        // Spent once the reads are well past it: the kernel's two requests at a time may
        // come in either order, and the earlier one must still find its window.
        const bool spent = w.state == WindowState::empty || w.state == WindowState::failed ||
                           (w.state == WindowState::ready && w.start + w.length + SPENT_AFTER_BYTES <= read_start);
        if (!spent) continue;
        w.start = a->ahead_end;
        w.length = std::size_t(std::min<std::uint64_t>(WINDOW_BYTES, size - w.start));
        w.state = WindowState::pending;
        if (!queue(a, i)) {
            w.state = WindowState::empty;
            return;
        }
        ++a->busy;
        a->ahead_end = w.start + w.length;
    }
}

}  // namespace

ReadAhead* new_read_ahead(zel_reader* reader, int fd, unsigned block_start) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return nullptr;
    auto* a = new ReadAhead;
    a->reader = reader;
    a->fd = fd;
    a->opened_size = st.st_size;
    a->block_start = block_start % 8;
    for (Window& w : a->windows) {
        w.data = static_cast<std::uint8_t*>(allocate_buffer(WINDOW_BYTES));
        if (w.data == nullptr) {
            free_read_ahead(a);
            return nullptr;
        }
    }
    return a;
}

// The window holding offset, once it is filled (waiting for one under way: that costs
// less than doing it again); null when none holds it. With a's lock held.
const Window* window_at(ReadAhead* a, std::unique_lock<std::mutex>& guard, std::uint64_t offset) {
    for (Window& w : a->windows) {
        if (w.state == WindowState::empty || w.state == WindowState::failed) continue;
        if (offset < w.start || offset >= w.start + w.length) continue;
        a->settled.wait(guard, [&w] { return w.state != WindowState::pending; });
        if (w.state == WindowState::ready && offset >= w.start && offset < w.start + w.length) return &w;
    }
    return nullptr;
}

int read_ahead_pread(ReadAhead* a, char* out, std::size_t n, std::uint64_t offset) {
    const std::uint64_t size = zel_reader_size(a->reader);
    const std::uint64_t end = std::min<std::uint64_t>(offset + n, std::max(size, offset));
    std::uint64_t at = offset;
    struct stat st {};
    const bool same_size = fstat(a->fd, &st) == 0 && st.st_size == a->opened_size;
    {
        std::unique_lock<std::mutex> guard(a->lock);
        if (!same_size) a->dropped = true;
        if (a->dropped) {
            for (Window& w : a->windows)
                if (w.state == WindowState::ready) w.state = WindowState::empty;
            guard.unlock();
            std::size_t got = 0;
            return zel_reader_pread(a->reader, out, n, offset, &got) == ZEL_OK ? int(got) : -EIO;
        }
        const bool following = offset + NEAR_BYTES >= a->next_expected && offset <= a->next_expected + NEAR_BYTES;
        a->next_expected = end;
        if (following) look_ahead(a, offset, end);
        // A request may run from one window into the next.
        while (at < end) {
            const Window* w = window_at(a, guard, at);
            if (w == nullptr) break;
            const auto take = std::size_t(std::min<std::uint64_t>(end, w->start + w->length) - at);
            std::memcpy(out + (at - offset), w->data + (at - w->start), take);
            at += take;
        }
    }
    if (at == end) return int(end - offset);
    std::size_t got = 0;
    if (zel_reader_pread(a->reader, out + (at - offset), std::size_t(end - at), at, &got) != ZEL_OK) return -EIO;
    return int(at - offset + got);
}

void free_read_ahead(ReadAhead* a) {
    if (a == nullptr) return;
    // The queue's lock and then the file's, never both at once: a read holds the file's
    // while it queues.
    std::vector<int> dropped;
    {
        const std::lock_guard<std::mutex> guard(pool_lock);
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->ahead == a) {
                dropped.push_back(it->window);
                it = jobs.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::unique_lock<std::mutex> guard(a->lock);
        for (const int i : dropped) a->windows[i].state = WindowState::empty;
        a->busy -= unsigned(dropped.size());
        a->settled.wait(guard, [a] { return a->busy == 0; });
    }
    for (Window& w : a->windows) free_buffer(w.data);
    delete a;
}

void stop_read_ahead() {
    {
        const std::lock_guard<std::mutex> guard(pool_lock);
        stopping = true;
        pool_wake.notify_all();
    }
    for (int i = 0; i < started; ++i) join_thread(&threads[i]);
}

}  // namespace zel
