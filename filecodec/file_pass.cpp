#include "filecodec/file_pass.h"

#include <cerrno>

#include "platform/file_io.h"

namespace zel {

namespace {

RunStatus refusal_status(PlanStatus status) {
    return status == PlanStatus::read_failed ? RunStatus::pass_failed : RunStatus::refused;
}

// Records why, where the caller asked, and passes the status on.
RunStatus failed(RunStatus status, RunFailure* why, RunCause cause, bool on_output = false, int error_number = 0) {
    if (why != nullptr) *why = {cause, on_output, error_number};
    return status;
}

RunCause plan_cause(PlanStatus status) {
    switch (status) {
        case PlanStatus::malformed: return RunCause::malformed;
        case PlanStatus::too_large: return RunCause::too_large;
        default: return RunCause::system;
    }
}

// The cause of a failed pass, read right after it: the pass leaves a failed read's or
// write's on this thread, whichever thread made the call.
int pass_error_number(PassStatus status) {
    switch (status) {
        case PassStatus::read_failed:
        case PassStatus::write_failed: return last_error_number();
        case PassStatus::no_memory: return ENOMEM;
        default: return 0;
    }
}

bool is_forbidden(const char* path, const FileIdentity* forbidden, std::size_t count) {
    const FileIdentity target = file_identity(path);
    for (std::size_t i = 0; i < count; ++i)
        if (same_file(target, forbidden[i])) return true;
    return false;
}

void do_nothing() {}
void forget_output(const OutputFile*) {}
bool never() { return false; }

}  // namespace

const OutputInterrupts NO_INTERRUPTS = {do_nothing, do_nothing, forget_output, never};

RunStatus transform_file(bool encoding, const char* in_path, const char* out_path, const KeySetting& key,
                         const ProgressHooks& hooks, const PassOptions& options, const FileIdentity* not_output,
                         std::size_t not_output_count, const OutputInterrupts& interrupts, RunFailure* why) {
    InputFile in;
    switch (open_input(in_path, &in)) {
        case InputOpen::ok: break;
        case InputOpen::cannot_open:
            return failed(RunStatus::cannot_open, why, RunCause::system, false, last_error_number());
        case InputOpen::not_regular: return failed(RunStatus::refused, why, RunCause::not_regular);
    }
    // Every check on the input runs before the output exists.
    PassPlan plan;
    const PlanStatus planned = encoding ? plan_encode(in, &plan) : plan_decode(in, &plan);
    if (planned != PlanStatus::ok) {
        const int error = last_error_number();
        close_quietly(in.handle);
        return failed(refusal_status(planned), why, plan_cause(planned), false,
                      planned == PlanStatus::read_failed ? error : 0);
    }
    constexpr std::size_t MAX_FORBIDDEN = 4;
    FileIdentity forbidden[MAX_FORBIDDEN] = {in.identity};
    std::size_t forbidden_count = 1;
    for (std::size_t i = 0; i < not_output_count && forbidden_count < MAX_FORBIDDEN; ++i)
        forbidden[forbidden_count++] = not_output[i];

    OutputFile out;
    interrupts.hold();
    OutputCreate created = create_output(out_path, forbidden, forbidden_count, false, &out);
    if (created == OutputCreate::no_reader) {
        // Waiting for a FIFO's reader may take for ever, so it stays interruptible;
        // nothing exists yet that an interrupt would have to clean up.
        interrupts.release();
        created = create_output(out_path, forbidden, forbidden_count, true, &out);
        interrupts.hold();
    }
    if (created == OutputCreate::ok) interrupts.remove_on_interrupt(&out);
    interrupts.release();
    if (created != OutputCreate::ok) {
        const int error = last_error_number();
        close_quietly(in.handle);
        // Told apart only now that it failed: the output is one the run must not write.
        if (created == OutputCreate::failed && is_forbidden(out_path, forbidden, forbidden_count))
            return failed(RunStatus::cannot_open, why, RunCause::same_file, true);
        return failed(created == OutputCreate::no_resources ? RunStatus::pass_failed : RunStatus::cannot_open, why,
                      RunCause::system, true, error);
    }

    const PassStatus status =
        encoding ? encode_file(plan, out, key, hooks, options) : decode_file(plan, out, key, hooks, options);
    int error = pass_error_number(status);
    // An input written during the pass was not read as it now is (tar's "file changed
    // as we read it"); one cut short meanwhile ends the pass with a read that finds no
    // more bytes, which no error of the system explains.
    const bool whole = status == PassStatus::ok && input_unchanged(in);
    const bool cut_short = status == PassStatus::read_failed && error == 0 && !input_unchanged(in);
    close_quietly(in.handle);
    // The end is one step too: a run counts as interrupted only if its output is gone,
    // and an interrupt already held back stops the output from being named at all.
    interrupts.hold();
    const bool sealed = whole && seal_output(&out);
    if (whole && !sealed) error = last_error_number();
    const bool interrupted = interrupts.interrupted();
    const OutputKeep kept = sealed && !interrupted ? keep_output(&out) : OutputKeep::failed;
    if (sealed && !interrupted && kept == OutputKeep::failed) error = last_error_number();
    if (kept != OutputKeep::kept) discard_output(out);
    interrupts.remove_on_interrupt(nullptr);
    close_output_handles(&out);
    if (kept != OutputKeep::kept) {
        interrupts.release();  // a held interrupt ends the process here
        if (kept == OutputKeep::name_taken) return failed(RunStatus::cannot_open, why, RunCause::name_taken, true);
        if ((status == PassStatus::ok && !whole) || cut_short)
            return failed(RunStatus::pass_failed, why, RunCause::changed);
        return failed(RunStatus::pass_failed, why, RunCause::system, status != PassStatus::read_failed, error);
    }
    // The last report comes once the output is kept, so that 100 means it is.
    if (hooks.finish != nullptr) hooks.finish(hooks.context);
    return RunStatus::done;
}

}  // namespace zel
