#pragma once
// The batch's progress: on a terminal, one line on standard error (files done of the
// total, bytes, rate, time left), redrawn at most ten times a second; a summary line
// at the end.
#include <cstddef>
#include <cstdint>

#include "platform/file_io.h"

namespace zel {

inline constexpr std::int64_t REDRAW_INTERVAL_NS = 100'000'000;

struct BatchProgress {
    FileHandle to = NO_FILE;  // NO_FILE: no line drawn
    std::uint64_t files_total = 0, bytes_total = 0;
    std::uint64_t files_done = 0, bytes_done = 0;
    std::int64_t started_ns = 0, drawn_ns = 0;
    bool drawn = false;
};

// The line's text for the counts after elapsed_ns, without its carriage return.
std::size_t format_batch_progress(char* out, std::size_t capacity, const BatchProgress& p, std::int64_t elapsed_ns);

// One more file settled, of `bytes`; redraws when the last drawing is old enough.
void batch_progress_step(BatchProgress* p, std::uint64_t bytes, std::int64_t now_ns);

// Clears the line, so that a message or the summary starts on an empty line.
void batch_progress_clear(BatchProgress* p);

// "1.5 MiB" and the like.
std::size_t format_bytes(char* out, std::size_t capacity, double bytes);

}  // namespace zel
