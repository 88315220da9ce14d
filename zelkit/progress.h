#pragma once
// The batch's progress: on a terminal, one line on standard error (files done of the
// total, bytes, rate, time left), redrawn at most ten times a second by a thread of
// its own from counts the batch moves as it goes (the bytes within a file too); a
// summary line at the end.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/file_io.h"
#include "platform/thread.h"

namespace zel {

inline constexpr std::int64_t REDRAW_INTERVAL_NS = 100'000'000;

struct ProgressCounts {
    std::uint64_t files_done = 0, files_total = 0;
    std::uint64_t bytes_done = 0, bytes_total = 0;
};

// The line's text for the counts after elapsed_ns, without its carriage return.
std::size_t format_batch_progress(char* out, std::size_t capacity, const ProgressCounts& c, std::int64_t elapsed_ns);

// "1.5 MiB" and the like.
std::size_t format_bytes(char* out, std::size_t capacity, double bytes);

// Whether a line may be drawn at now_ns: the first one at once, each later one only a
// whole interval after the one before.
constexpr bool redraw_due(bool drawn, std::int64_t drawn_ns, std::int64_t now_ns) {
    return !drawn || now_ns - drawn_ns >= REDRAW_INTERVAL_NS;
}

// Where the line's time comes from: the system's monotonic clock when the functions
// are null, or a clock a test moves itself, so that the pacing can be checked without
// depending on how fast the machine is. wait_until returns once deadline_ns has come on
// this clock, when `wake` is notified, or spuriously; `guard` holds the progress's lock.
struct ProgressClock {
    std::int64_t (*now_ns)(void* context) = nullptr;
    void (*wait_until)(void* context, std::unique_lock<std::mutex>& guard, std::condition_variable& wake,
                       std::int64_t deadline_ns) = nullptr;
    void* context = nullptr;
};

struct BatchProgress {
    FileHandle to = NO_FILE;  // NO_FILE: no line drawn
    ProgressClock clock;
    std::uint64_t files_total = 0, bytes_total = 0;
    std::int64_t started_ns = 0;
    std::atomic<std::uint64_t> files_done{0};
    std::atomic<std::uint64_t> bytes_done{0};  // the batch adds to it as its passes go

    // The drawing thread's; the line and the messages beside it take turns by the lock.
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false, drawn = false, running = false;
    std::int64_t drawn_ns = 0;
    Thread drawer;
};

// Starts the drawing thread when there is a line to draw (without one, the line is
// drawn only at the end).
void start_batch_progress(BatchProgress* p);

// A message on a line of its own: the progress line cleared first, drawn again later.
void batch_progress_message(BatchProgress* p, const std::string& line);

// Stops the drawing thread, draws the last counts (within the rate, so it may wait
// for the interval to end) and clears the line, so that the summary starts on an
// empty line.
void stop_batch_progress(BatchProgress* p);

}  // namespace zel
