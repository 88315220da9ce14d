#pragma once
// The progress line: a 5-character field ("%4u%%") on standard output, overwritten in
// place by five backspaces before each new value. The bytes are fixed; only how they
// are grouped into writes is ours: they are buffered and flushed when the buffer
// fills, at the end, and at least every FLUSH_INTERVAL_NS so a terminal shows the
// value advancing without paying for one write per update.
#include <cstddef>
#include <cstdint>

#include "filecodec/passes.h"
#include "platform/clock.h"
#include "platform/file_io.h"

namespace zel {

inline constexpr std::size_t PROGRESS_BUFFER_BYTES = 4096;
inline constexpr std::int64_t FLUSH_INTERVAL_NS = 100'000'000;
inline constexpr std::size_t PROGRESS_UPDATE_BYTES = 10;

struct ProgressLine {
    FileHandle out = standard_output();
    std::int64_t (*clock)() = monotonic_ns;
    bool broken = false;  // a failed write ends the line, never the run
    std::size_t length = 0;
    std::int64_t last_flush_ns = 0;
    char buffer[PROGRESS_BUFFER_BYTES];
};

// Five backspaces and the field: exactly PROGRESS_UPDATE_BYTES bytes.
std::size_t format_progress_update(char* out, std::uint64_t block, std::uint64_t divisor);

void progress_start(ProgressLine* line);
void progress_update(ProgressLine* line, std::uint64_t block, std::uint64_t divisor);
void progress_finish(ProgressLine* line);

ProgressHooks progress_hooks(ProgressLine* line);

}  // namespace zel
