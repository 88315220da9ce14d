/*
 * Pairs a stop flag with a count of writers, so that a closer can set the flag and then watch the
 * count.
 */
#include "platform/write_gate.h"

#include <atomic>

namespace zel {

namespace {

std::atomic<bool> output_writes_stopped{false};
std::atomic<int> output_writes_under_way{0};
thread_local bool writing_output = false;

}  // namespace

bool begin_output_write() {
    // Counted before the flag is read: a closer then either sees this write in the count or has
    // stopped it.
    output_writes_under_way.fetch_add(1);
    writing_output = true;
    return !output_writes_stopped.load();
}

void end_output_write() {
    writing_output = false;
    output_writes_under_way.fetch_sub(1);
}

void close_output_writes() { output_writes_stopped.store(true); }

int output_writes_elsewhere() { return output_writes_under_way.load() - (writing_output ? 1 : 0); }

}  // namespace zel
