#include "zelkit/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/clock.h"
#include "platform/tree.h"

namespace zel {

namespace {

ProgressCounts counts_of(const BatchProgress& p) {
    return {p.files_done.load(std::memory_order_relaxed), p.files_total, p.bytes_done.load(std::memory_order_relaxed),
            p.bytes_total};
}

// With the lock held.
void draw_if_due(BatchProgress* p, std::int64_t now_ns) {
    if (!redraw_due(p->drawn, p->drawn_ns, now_ns)) return;
    char line[256];
    line[0] = '\r';
    // The 8 bytes held back cover the "\r" and the clearing sequence: at most 1 + 247 + 3 = 251 of
    // 256.
    std::size_t n = 1 + format_batch_progress(line + 1, sizeof line - 8, counts_of(*p), now_ns - p->started_ns);
    // Clears what a longer line before it left.
    std::memcpy(line + n, "\x1b[K", 3);
    n += 3;
    write_text(p->to, line, n);
    p->drawn = true;
    p->drawn_ns = now_ns;
}

void clear_line(BatchProgress* p) {
    if (p->to == NO_FILE || !p->drawn) return;
    write_text(p->to, "\r\x1b[K", 4);
}

std::int64_t now_of(BatchProgress* p) {
    return p->clock.now_ns != nullptr ? p->clock.now_ns(p->clock.context) : monotonic_ns();
}

// With the lock held by guard; until the next drawing is due, a wake or a spurious return.
void wait_for_next_drawing(BatchProgress* p, std::unique_lock<std::mutex>& guard) {
    const std::int64_t deadline = p->drawn_ns + REDRAW_INTERVAL_NS;
    if (p->clock.wait_until != nullptr) {
        p->clock.wait_until(p->clock.context, guard, p->wake, deadline);
        return;
    }
    // A millisecond at least, so that a clock a little behind the deadline cannot spin.
    const std::int64_t left = deadline - monotonic_ns();
    p->wake.wait_for(guard, std::chrono::nanoseconds(std::max<std::int64_t>(left, 1'000'000)));
}

void draw_until_stopped(void* arg) {
    auto* p = static_cast<BatchProgress*>(arg);
    std::unique_lock<std::mutex> guard(p->lock);
    while (!p->stopping) {
        draw_if_due(p, now_of(p));
        wait_for_next_drawing(p, guard);
    }
}

}  // namespace

std::size_t format_bytes(char* out, std::size_t capacity, double bytes) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // 1536 becomes "1.5 KiB". Past the last unit the number just grows, as in "2048.0 TiB".
    while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024;
        ++unit;
    }
    const int n = unit == 0 ? std::snprintf(out, capacity, "%.0f %s", bytes, UNITS[unit])
                            : std::snprintf(out, capacity, "%.1f %s", bytes, UNITS[unit]);
    // snprintf returns the length it wanted, so it is cut to what fits; capacity must be at least
    // 1.
    return n < 0 ? 0 : std::min(std::size_t(n), capacity - 1);
}

std::size_t format_batch_progress(char* out, std::size_t capacity, const ProgressCounts& c, std::int64_t elapsed_ns) {
    const double seconds = double(elapsed_ns) / 1e9;
    const double rate = seconds > 0 ? double(c.bytes_done) / seconds : 0;
    char done[32], total[32], per_second[32];
    format_bytes(done, sizeof done, double(c.bytes_done));
    format_bytes(total, sizeof total, double(c.bytes_total));
    format_bytes(per_second, sizeof per_second, rate);
    char left[32] = "--:--";
    // More bytes than the total may be counted, for instance if a file grows, and the unsigned
    // difference would then wrap. With 75 MiB left at 0.5 MiB/s, 150 seconds show as "2:30".
    if (rate > 0 && c.bytes_total >= c.bytes_done) {
        const auto remaining =
            static_cast<unsigned long long>(std::llround(double(c.bytes_total - c.bytes_done) / rate));
        std::snprintf(left, sizeof left, "%llu:%02llu", remaining / 60, remaining % 60);
    }
    const int n = std::snprintf(out, capacity, "%llu/%llu files, %s of %s, %s/s, %s left",
                                static_cast<unsigned long long>(c.files_done),
                                static_cast<unsigned long long>(c.files_total), done, total, per_second, left);
    return n < 0 ? 0 : std::min(std::size_t(n), capacity - 1);
}

void start_batch_progress(BatchProgress* p) {
    if (p->to == NO_FILE) return;
    // If the thread cannot start, running is false and the batch goes on without live redraws.
    p->running = start_thread(&p->drawer, draw_until_stopped, p);
}

void batch_progress_message(BatchProgress* p, const std::string& line) {
    const std::lock_guard<std::mutex> guard(p->lock);
    // drawn stays set, so the line returns at the next redraw.
    clear_line(p);
    write_text(standard_error(), line.data(), line.size());
}

void stop_batch_progress(BatchProgress* p) {
    if (p->to == NO_FILE) return;
    if (p->running) {
        {
            const std::lock_guard<std::mutex> guard(p->lock);
            p->stopping = true;
        }
        p->wake.notify_one();
        join_thread(&p->drawer);
        p->running = false;
    }
    std::unique_lock<std::mutex> guard(p->lock);
    while (!redraw_due(p->drawn, p->drawn_ns, now_of(p))) wait_for_next_drawing(p, guard);
    draw_if_due(p, now_of(p));
    clear_line(p);
    p->drawn = false;
}

}  // namespace zel
