// The batch journal behind an opaque handle, for a caller that runs a batch of its
// own (the Python package's cluster runner): the file, first line and rules that
// zel_batch_run keeps, from the one reader and writer of batch/journal.h.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "batch/engine.h"
#include "batch/journal.h"
#include "cipher/block_cipher.h"
#include "libzel/failure.h"
#include "platform/secret.h"
#include "zel/zel.h"

struct zel_journal {
    zel::Journal journal;
    std::string path;
    std::string pending;  // lines since the last commit
};

namespace {

const char* mode_name(int mode) {
    switch (mode) {
        case ZEL_BATCH_ENCODE: return "encode";
        case ZEL_BATCH_DECODE: return "decode";
        case ZEL_BATCH_REKEY: return "rekey";
        default: return nullptr;
    }
}

// A done or failed line from the fields as the C calls take them: a failed line has
// no output size, and no reason is an empty one.
std::string entry_line(int done, const char* source_name, uint64_t source_size, int64_t source_mtime_ns,
                       const char* output_name, uint64_t output_size, const char* reason) {
    const zel::JournalEntry entry{done != 0,
                                  source_name,
                                  source_size,
                                  source_mtime_ns,
                                  output_name,
                                  done != 0 ? output_size : 0,
                                  reason != nullptr ? reason : ""};
    return zel::journal_line(entry);
}

}  // namespace

extern "C" {

int zel_journal_open(const char* path, int mode, const uint8_t key[8], const uint8_t* new_key, const char* options,
                     unsigned flags, zel_journal** journal) {
    const char* name = mode_name(mode);
    if (path == nullptr || *path == '\0' || key == nullptr || journal == nullptr || name == nullptr ||
        (mode == ZEL_BATCH_REKEY) != (new_key != nullptr) || (flags & ~unsigned(ZEL_BATCH_RESUME)) != 0)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting setting{}, new_setting{};
    if (!zel::take_key(key, &setting) || (new_key != nullptr && !zel::take_key(new_key, &new_setting)))
        return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    const zel::JournalHeader header = zel::journal_header(name, setting, new_key != nullptr ? &new_setting : nullptr,
                                                          options != nullptr ? options : "");
    zel::wipe_secret(setting.data(), setting.size());
    zel::wipe_secret(new_setting.data(), new_setting.size());
    auto* made = new (std::nothrow) zel_journal;
    if (made == nullptr) return zel::fail(ZEL_PASS_FAILED, ZEL_CAUSE_SYSTEM, ZEL_ON_NEITHER, ENOMEM);
    made->path = path;
    int status = ZEL_OK;
    switch (zel::open_journal(path, header, (flags & ZEL_BATCH_RESUME) != 0, &made->journal)) {
        case zel::JournalOpen::ok: break;
        case zel::JournalOpen::cannot_open: status = ZEL_CANNOT_OPEN; break;
        case zel::JournalOpen::other_key: status = ZEL_OTHER_KEY; break;
        case zel::JournalOpen::other_options: status = ZEL_OTHER_OPTIONS; break;
        case zel::JournalOpen::earlier: status = ZEL_EARLIER_JOURNAL; break;
    }
    if (status != ZEL_OK) {
        zel::close_journal(&made->journal, nullptr);
        delete made;
        return zel::fail(status, ZEL_CAUSE_NONE);
    }
    *journal = made;
    return ZEL_OK;
}

int zel_journal_done(const zel_journal* journal, const char* source_name, const char* output_name,
                     zel_journal_stamp* stamp) {
    if (journal == nullptr || source_name == nullptr || output_name == nullptr) return 0;
    const zel::DoneStamp* found = zel::done_stamp(journal->journal.state, zel::name_key(source_name, output_name));
    if (found == nullptr) return 0;
    if (stamp != nullptr) *stamp = {found->source_size, found->source_modified_ns, found->output_size};
    return 1;
}

int zel_journal_claimed(const zel_journal* journal, const char* output_name) {
    if (journal == nullptr || output_name == nullptr) return 0;
    return zel::was_claimed(journal->journal.state, zel::name_key(output_name, {})) ? 1 : 0;
}

int zel_journal_claim(zel_journal* journal, const char* output_name) {
    if (journal == nullptr || output_name == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    journal->pending += zel::claim_line(output_name) + '\n';
    return ZEL_OK;
}

int zel_journal_record(zel_journal* journal, int done, const char* source_name, uint64_t source_size,
                       int64_t source_mtime_ns, const char* output_name, uint64_t output_size, const char* reason) {
    if (journal == nullptr || source_name == nullptr || output_name == nullptr)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    journal->pending +=
        entry_line(done, source_name, source_size, source_mtime_ns, output_name, output_size, reason) + '\n';
    return ZEL_OK;
}

int zel_journal_commit(zel_journal* journal) {
    if (journal == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    const bool ok = zel::append_journal(&journal->journal, journal->pending);
    journal->pending.clear();
    return ok ? ZEL_OK : zel::fail_system(ZEL_PASS_FAILED, ZEL_ON_OUTPUT);
}

size_t zel_journal_entry_line(char* out, size_t capacity, int done, const char* source_name, uint64_t source_size,
                              int64_t source_mtime_ns, const char* output_name, uint64_t output_size,
                              const char* reason) {
    if (source_name == nullptr || output_name == nullptr) return 0;
    const std::string line =
        entry_line(done, source_name, source_size, source_mtime_ns, output_name, output_size, reason);
    if (out != nullptr && capacity > 0) {
        const std::size_t n = std::min(line.size(), capacity - 1);
        std::memcpy(out, line.data(), n);
        out[n] = '\0';
    }
    return line.size();
}

int zel_remove_left_pending(const char* const* outputs, size_t count) {
    if (outputs == nullptr && count > 0) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    std::vector<zel::BatchJob> jobs;
    jobs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (outputs[i] == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
        jobs.push_back({{}, outputs[i]});
    }
    zel::remove_left_pending_names(jobs);
    return ZEL_OK;
}

static_assert(std::string_view(ZEL_JOURNAL_NAME) == zel::JOURNAL_NAME);

int zel_batch_finished(const char* destination) {
    return destination != nullptr && zel::batch_finished(destination) ? 1 : 0;
}

void zel_journal_close(zel_journal* journal, int finished) {
    if (journal == nullptr) return;
    zel::close_journal(&journal->journal, finished != 0 ? journal->path.c_str() : nullptr);
    delete journal;
}

}  // extern "C"
