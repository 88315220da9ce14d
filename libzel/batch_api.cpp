// The batch calls: the engine of batch/ behind an opaque handle.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "batch/engine.h"
#include "cipher/block_cipher.h"
#include "filecodec/key_fit.h"
#include "filecodec/passes.h"

#include "libzel/failure.h"
#include "platform/secret.h"
#include "zel/zel.h"

// The engine's per-job results are the library's numbers.
static_assert(int(ZEL_SKIPPED) == int(zel::BATCH_SKIPPED) && int(ZEL_EXISTS) == int(zel::BATCH_EXISTS) &&
              int(ZEL_DIFFERS) == int(zel::BATCH_DIFFERS) && int(ZEL_WRONG_KEY) == int(zel::BATCH_WRONG_KEY) &&
              int(ZEL_NOT_A_FILE) == int(zel::BATCH_NOT_FILE) && int(ZEL_OK) == int(zel::BATCH_DONE) &&
              int(ZEL_CANNOT_OPEN) == int(zel::BATCH_CANNOT_OPEN) && int(ZEL_REFUSED) == int(zel::BATCH_REFUSED) &&
              int(ZEL_PASS_FAILED) == int(zel::BATCH_FAILED) && int(ZEL_OTHER_KEY) == int(zel::BATCH_OTHER_KEY) &&
              int(ZEL_OTHER_OPTIONS) == int(zel::BATCH_OTHER_OPTIONS) &&
              int(ZEL_EARLIER_JOURNAL) == int(zel::BATCH_EARLIER_JOURNAL));

struct zel_batch {
    zel::BatchSettings settings;
    std::vector<zel::BatchJob> jobs;
    // Atomic so that another thread can set it while zel_batch_run is busy. No call here sets it
    // back to false, so a cancel made before the run is still standing when the run starts.
    std::atomic<bool> cancel{false};
    zel_batch_result_fn on_result = nullptr;
    void* context = nullptr;
    // Set by the first zel_batch_run and not cleared again: a batch runs once, whatever came of
    // it.
    bool ran = false;
};

namespace {

// Bridges the engine's callback to the caller's: context is the batch, from which the caller's own
// function and context are taken. The C struct lives on this frame, so a callback that wants to
// keep it must copy it before returning.
void pass_result(void* context, const zel::BatchResult& r) {
    const auto* batch = static_cast<const zel_batch*>(context);
    const zel_batch_result result{r.index,       r.source,      r.destination,        r.status,
                                  r.reason,      r.source_size, r.source_modified_ns, r.output_size,
                                  r.journal_line};
    batch->on_result(batch->context, &result);
}

}  // namespace

extern "C" {

// On failure *batch is left unwritten, so the caller must go by the status and not by the pointer.
// The range test on mode comes before the cast to BatchMode, which relies on both enums numbering
// the modes alike.
int zel_batch_new(int mode, const uint8_t key[8], zel_batch** batch) {
    if (batch == nullptr || key == nullptr || mode < ZEL_BATCH_ENCODE || mode > ZEL_BATCH_VERIFY)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting setting;
    if (!zel::take_key(key, &setting)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    auto* made = new (std::nothrow) zel_batch;
    if (made == nullptr) {
        // The local copy of the key is wiped on this path as well as after the copy into settings,
        // so that it does not linger on the stack.
        zel::wipe_secret(setting.data(), setting.size());
        return zel::fail(ZEL_PASS_FAILED, ZEL_CAUSE_SYSTEM, ZEL_ON_NEITHER, ENOMEM);
    }
    made->settings.mode = zel::BatchMode(mode);
    made->settings.key = setting;
    zel::wipe_secret(setting.data(), setting.size());
    made->settings.cancel = &made->cancel;
    *batch = made;
    return ZEL_OK;
}

// The key is taken straight into the settings, so there is no local copy to wipe; zel_batch_free
// wipes the stored one.
int zel_batch_set_new_key(zel_batch* batch, const uint8_t key[8]) {
    if (batch == nullptr || key == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    if (!zel::take_key(key, &batch->settings.new_key)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    return ZEL_OK;
}

int zel_batch_set_threads(zel_batch* batch, unsigned threads) {
    if (batch == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    batch->settings.threads = threads;
    return ZEL_OK;
}

// A null path is stored as an empty string, so passing null undoes an earlier path.
int zel_batch_set_journal(zel_batch* batch, const char* path) {
    if (batch == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    batch->settings.journal = path != nullptr ? path : "";
    return ZEL_OK;
}

int zel_batch_set_journal_options(zel_batch* batch, const char* options) {
    if (batch == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    batch->settings.journal_options = options != nullptr ? options : "";
    return ZEL_OK;
}

// Each call replaces the whole set: a flag left out is turned off, even if an earlier call gave
// it. An unknown bit refuses the call before any setting changes.
int zel_batch_set_flags(zel_batch* batch, unsigned flags) {
    if (batch == nullptr || (flags & ~unsigned(ZEL_BATCH_RESUME | ZEL_BATCH_FORCE | ZEL_BATCH_FAIL_FAST |
                                               ZEL_BATCH_ANY_KEY | ZEL_BATCH_DROP_JOURNAL)) != 0)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    batch->settings.resume = (flags & ZEL_BATCH_RESUME) != 0;
    batch->settings.force = (flags & ZEL_BATCH_FORCE) != 0;
    batch->settings.fail_fast = (flags & ZEL_BATCH_FAIL_FAST) != 0;
    // The one inverted flag: the key check is on unless ZEL_BATCH_ANY_KEY is given, so flags of 0
    // leave it on and the other four settings off.
    batch->settings.check_key = (flags & ZEL_BATCH_ANY_KEY) == 0;
    batch->settings.drop_finished_journal = (flags & ZEL_BATCH_DROP_JOURNAL) != 0;
    return ZEL_OK;
}

// A null fn removes the callback. The context is only passed back, never read or freed here, so it
// must stay valid for as long as the callback uses it.
int zel_batch_set_result_callback(zel_batch* batch, zel_batch_result_fn fn, void* context) {
    if (batch == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    batch->on_result = fn;
    batch->context = context;
    return ZEL_OK;
}

int zel_batch_add(zel_batch* batch, const char* source, const char* destination) {
    if (batch == nullptr || source == nullptr || destination == nullptr)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    batch->jobs.push_back({source, destination});
    return ZEL_OK;
}

// As zel_batch_add, but each name must be the tail of its path, and the job records where that
// tail starts. For source "in/a/b.txt" and source_name "a/b.txt" the offset is 10 - 7 = 3.
int zel_batch_add_named(zel_batch* batch, const char* source, const char* destination, const char* source_name,
                        const char* destination_name) {
    if (batch == nullptr || source == nullptr || destination == nullptr || source_name == nullptr ||
        destination_name == nullptr)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::BatchJob job{source, destination};
    const std::size_t source_at = job.source.size() - std::strlen(source_name);
    const std::size_t destination_at = job.destination.size() - std::strlen(destination_name);
    // A name longer than its path makes the subtraction above wrap round. The length tests must
    // therefore stay ahead of the compares, which would throw on an offset past the end of the
    // string.
    if (std::strlen(source_name) > job.source.size() || std::strlen(destination_name) > job.destination.size() ||
        job.source.compare(source_at, std::string::npos, source_name) != 0 ||
        job.destination.compare(destination_at, std::string::npos, destination_name) != 0)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    job.source_name_at = std::uint32_t(source_at);
    job.destination_name_at = std::uint32_t(destination_at);
    batch->jobs.push_back(std::move(job));
    return ZEL_OK;
}

// The summary may be null; otherwise it is filled whatever status the engine returns, so the
// counts can be read after a failed run too.
int zel_batch_run(zel_batch* batch, zel_batch_summary* summary) {
    if (batch == nullptr || batch->ran) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    batch->ran = true;
    // The bridge is installed only if there is a callback to call, since pass_result calls
    // on_result without testing it.
    batch->settings.on_result = batch->on_result != nullptr ? pass_result : nullptr;
    batch->settings.context = batch;
    zel::BatchSummary counts;
    const int status = zel::run_batch(batch->settings, batch->jobs, &counts);
    if (summary != nullptr)
        *summary = {counts.done,        counts.skipped,  counts.failed,   counts.not_files,
                    counts.not_started, counts.bytes_in, counts.bytes_out};
    // The files' own failures are in the results; this is the batch's setup.
    return status == ZEL_OK ? status : zel::fail(status, ZEL_CAUSE_NONE);
}

// Only raises the flag and returns at once, without waiting for the run to stop. Relaxed order is
// enough because the flag publishes no other data.
void zel_batch_cancel(zel_batch* batch) {
    if (batch != nullptr) batch->cancel.store(true, std::memory_order_relaxed);
}

// Both keys are wiped while the memory still belongs to the batch. It must not be called during a
// run, as the settings in use point back into this object.
void zel_batch_free(zel_batch* batch) {
    if (batch == nullptr) return;
    zel::wipe_secret(batch->settings.key.data(), batch->settings.key.size());
    zel::wipe_secret(batch->settings.new_key.data(), batch->settings.new_key.size());
    delete batch;
}

// ZEL_OK means that the question was answered, not that the key fits: a wrong key also returns
// ZEL_OK, with ZEL_KEY_WRONG in *fit. On any other status *fit is left as it was.
int zel_check_key(const char* path, const uint8_t key[8], int* fit) {
    if (path == nullptr || key == nullptr || fit == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting setting;
    if (!zel::take_key(key, &setting)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    zel::InputFile in;
    const zel::InputOpen opened = zel::open_input(path, &in);
    zel::KeyFit found = zel::KeyFit::read_failed;
    if (opened == zel::InputOpen::ok) {
        zel::PassPlan plan;
        const zel::PlanStatus planned = zel::plan_decode(in, &plan);
        found = planned == zel::PlanStatus::ok            ? zel::key_fit(plan, setting)
                : planned == zel::PlanStatus::read_failed ? zel::KeyFit::read_failed
                                                          : zel::KeyFit::malformed;
    }
    // Wiped before the switches, so that none of the returns below has to do it.
    zel::wipe_secret(setting.data(), setting.size());
    switch (opened) {
        // Closed only now, after the plan and the key test are done with the file; the other two
        // cases return without a handle to close.
        case zel::InputOpen::ok: zel::close_quietly(in.handle); break;
        case zel::InputOpen::cannot_open: return zel::fail_system(ZEL_CANNOT_OPEN, ZEL_ON_INPUT);
        case zel::InputOpen::not_regular: return zel::fail(ZEL_REFUSED, ZEL_CAUSE_NOT_REGULAR, ZEL_ON_INPUT);
    }
    switch (found) {
        case zel::KeyFit::fits: *fit = ZEL_KEY_FITS; return ZEL_OK;
        case zel::KeyFit::probable: *fit = ZEL_KEY_PROBABLE; return ZEL_OK;
        case zel::KeyFit::wrong: *fit = ZEL_KEY_WRONG; return ZEL_OK;
        case zel::KeyFit::malformed: return zel::fail(ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT);
        case zel::KeyFit::read_failed: break;
    }
    return zel::fail(ZEL_PASS_FAILED, ZEL_CAUSE_SYSTEM, ZEL_ON_INPUT);
}

}  // extern "C"
