/*
 * Turns block counts into percentages that redraw in place, and collects them in the line's buffer
 * between writes. progress_start sets the time that later flushes are measured from, so it comes
 * before the updates; progress_finish writes out whatever is still held. progress_hooks wraps
 * these calls as callbacks with the line as their context.
 */
#include "cli/progress.h"

#include <cstring>

#include "platform/file_io.h"

namespace zel {

namespace {

constexpr char BACKSPACES[] = "\b\b\b\b\b";

void flush(ProgressLine* line) {
    if (!line->broken && line->length > 0 && !write_text(line->out, line->buffer, line->length)) line->broken = true;
    // Emptied even when the line is broken, so append still finds room and later text is dropped.
    line->length = 0;
    line->last_flush_ns = line->clock();
}

void append(ProgressLine* line, const char* text, std::size_t n) {
    if (line->length + n > sizeof line->buffer) flush(line);
    std::memcpy(line->buffer + line->length, text, n);
    line->length += n;
}

}  // namespace

std::size_t format_progress_update(char* out, std::uint64_t block, std::uint64_t divisor) {
    std::memcpy(out, BACKSPACES, 5);
    unsigned value = progress_percent(block, divisor);
    char* p = out + 9;
    *p-- = '%';
    // Digits go in from the right, at least one even for 0: 42 becomes "  42%".
    do {
        *p-- = char('0' + value % 10);
        value /= 10;
    } while (value != 0 && p >= out + 5);
    while (p >= out + 5) *p-- = ' ';
    return PROGRESS_UPDATE_BYTES;
}

void progress_start(ProgressLine* line) {
    line->last_flush_ns = line->clock();
    append(line, "   0%", 5);
}

void progress_update(ProgressLine* line, std::uint64_t block, std::uint64_t divisor) {
    char text[PROGRESS_UPDATE_BYTES];
    append(line, text, format_progress_update(text, block, divisor));
    if (line->clock() - line->last_flush_ns >= FLUSH_INTERVAL_NS) flush(line);
}

void progress_finish(ProgressLine* line) {
    constexpr char FINISH[] = "\b\b\b\b\b 100%\n";
    append(line, FINISH, sizeof FINISH - 1);
    flush(line);
}

// The hooks hold only the pointer, so the line must outlive them.
ProgressHooks progress_hooks(ProgressLine* line) {
    ProgressHooks hooks;
    hooks.context = line;
    hooks.start = [](void* c) { progress_start(static_cast<ProgressLine*>(c)); };
    hooks.update = [](void* c, std::uint64_t block, std::uint64_t divisor) {
        progress_update(static_cast<ProgressLine*>(c), block, divisor);
    };
    hooks.finish = [](void* c) { progress_finish(static_cast<ProgressLine*>(c)); };
    return hooks;
}

}  // namespace zel
