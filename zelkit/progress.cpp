#include "zelkit/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace zel {

std::size_t format_bytes(char* out, std::size_t capacity, double bytes) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024 && unit + 1 < std::size(UNITS)) {
        bytes /= 1024;
        ++unit;
    }
    const int n = unit == 0 ? std::snprintf(out, capacity, "%.0f %s", bytes, UNITS[unit])
                            : std::snprintf(out, capacity, "%.1f %s", bytes, UNITS[unit]);
    return n < 0 ? 0 : std::min(std::size_t(n), capacity - 1);
}

std::size_t format_batch_progress(char* out, std::size_t capacity, const BatchProgress& p, std::int64_t elapsed_ns) {
    const double seconds = double(elapsed_ns) / 1e9;
    const double rate = seconds > 0 ? double(p.bytes_done) / seconds : 0;
    char done[32], total[32], per_second[32];
    format_bytes(done, sizeof done, double(p.bytes_done));
    format_bytes(total, sizeof total, double(p.bytes_total));
    format_bytes(per_second, sizeof per_second, rate);
    char left[32] = "--:--";
    if (rate > 0 && p.bytes_total >= p.bytes_done) {
        const auto remaining =
            static_cast<unsigned long long>(std::llround(double(p.bytes_total - p.bytes_done) / rate));
        std::snprintf(left, sizeof left, "%llu:%02llu", remaining / 60, remaining % 60);
    }
    const int n = std::snprintf(out, capacity, "%llu/%llu files, %s of %s, %s/s, %s left",
                                static_cast<unsigned long long>(p.files_done),
                                static_cast<unsigned long long>(p.files_total), done, total, per_second, left);
    return n < 0 ? 0 : std::min(std::size_t(n), capacity - 1);
}

void batch_progress_step(BatchProgress* p, std::uint64_t bytes, std::int64_t now_ns) {
    ++p->files_done;
    p->bytes_done += bytes;
    if (p->to == NO_FILE) return;
    const bool last = p->files_done == p->files_total;
    if (p->drawn && !last && now_ns - p->drawn_ns < REDRAW_INTERVAL_NS) return;
    char line[256];
    line[0] = '\r';
    std::size_t n = 1 + format_batch_progress(line + 1, sizeof line - 8, *p, now_ns - p->started_ns);
    // Clears what a longer line before it left.
    std::memcpy(line + n, "\x1b[K", 3);
    n += 3;
    write_text(p->to, line, n);
    p->drawn = true;
    p->drawn_ns = now_ns;
}

void batch_progress_clear(BatchProgress* p) {
    if (p->to == NO_FILE || !p->drawn) return;
    write_text(p->to, "\r\x1b[K", 4);
    p->drawn = false;
}

}  // namespace zel
