#include "platform/file_io_shared.h"

#include "platform/clock.h"
#include "platform/write_gate.h"

namespace zel {

bool is_pending_hidden_name(std::string_view name, std::string_view base) {
    constexpr std::string_view MARK = ".zel-";
    constexpr std::size_t LETTERS = 6;
    const std::string_view cut = base.substr(0, HIDDEN_BASE_BYTES);
    if (name.size() != 1 + cut.size() + MARK.size() + LETTERS || name[0] != '.' || name.substr(1, cut.size()) != cut ||
        name.substr(1 + cut.size(), MARK.size()) != MARK)
        return false;
    for (const char c : name.substr(name.size() - LETTERS))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

// An unknown identity matches nothing, not even another unknown one.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

OutputKeep commit_output(OutputFile* out, const FileIdentity* replaces) {
    switch (commit_pending_file(&out->file, out->path, replaces)) {
        case PendingCommit::ok: return OutputKeep::kept;
        case PendingCommit::name_taken: return OutputKeep::name_taken;
        case PendingCommit::failed: break;
    }
    return OutputKeep::failed;
}

SmallFileRead read_small(ReadSome read_some, void* context, char* buffer, std::size_t capacity, std::size_t* length) {
    std::size_t got_total = 0;
    SmallFileRead status = SmallFileRead::ok;
    for (;;) {
        char probe;
        // Once the buffer is full, one more byte is asked for into probe. With capacity 4, a
        // 4-byte file then reads 0 and is ok; a 5-byte file reads 1 and is too_long, with *length
        // still 4.
        char* into = got_total < capacity ? buffer + got_total : &probe;
        const std::size_t room = got_total < capacity ? capacity - got_total : 1;
        const long got = read_some(context, into, room);
        if (got < 0) {
            status = SmallFileRead::failed;
            break;
        }
        if (got == 0) break;
        if (into == &probe) {
            status = SmallFileRead::too_long;
            break;
        }
        got_total += std::size_t(got);
    }
    *length = got_total;
    return status;
}

void stop_output_writes() {
    close_output_writes();
    // A write to a file ends in its own time; one that hangs (a dead network file
    // system) is not waited for past a few seconds.
    constexpr std::int64_t LONGEST_WAIT_NS = 3'000'000'000;
    // Taken after the close, so the limit covers the waiting alone.
    const std::int64_t started = monotonic_ns();
    while (output_writes_elsewhere() > 0 && monotonic_ns() - started < LONGEST_WAIT_NS) pause_briefly();
}

}  // namespace zel
