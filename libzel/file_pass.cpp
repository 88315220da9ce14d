/*
 * Runs one encode or decode between two paths and turns each stage's outcome into a ZEL_ status;
 * once the input is open, every way out closes it.
 */
#include "libzel/file_pass.h"

#include <unistd.h>

#include "platform/file_io.h"
#include "zel/zel.h"

namespace zel {

namespace {

// A read that fails while planning counts as a failed pass, though no output exists yet; any other
// unsuccessful plan is a refusal.
int refusal_status(PlanStatus status) { return status == PlanStatus::read_failed ? ZEL_PASS_FAILED : ZEL_REFUSED; }

}  // namespace

int transform_file(bool encoding, const char* in_path, const char* out_path, const KeySetting& key,
                   const ProgressHooks& hooks, const PassOptions& options, const OutputWatch* watch) {
    InputFile in;
    switch (open_input(in_path, &in)) {
        case InputOpen::ok: break;
        case InputOpen::cannot_open: return ZEL_CANNOT_OPEN;
        case InputOpen::not_regular: return ZEL_REFUSED;
    }
    // Every check on the input runs before the output exists.
    PassPlan plan;
    const PlanStatus planned = encoding ? plan_encode(in, &plan) : plan_decode(in, &plan);
    if (planned != PlanStatus::ok) {
        close_file(in.fd);
        return refusal_status(planned);
    }
    OutputFile out;
    if (watch != nullptr) watch->hold();
    const bool created = create_output(out_path, in, &out);
    if (watch != nullptr) {
        // An output that is not a regular file, such as a device, is never registered for removal.
        if (created && out.regular) watch->remove_on_interrupt(out_path);
        watch->release();
    }
    if (!created) {
        close_file(in.fd);
        return ZEL_CANNOT_OPEN;
    }

    const PassStatus status =
        encoding ? encode_file(plan, out, key, hooks, options) : decode_file(plan, out, key, hooks, options);
    if (watch != nullptr) watch->remove_on_interrupt(nullptr);
    close_file(in.fd);
    if (status == PassStatus::ok) {
        const int fd = out.fd;
        // Cleared first because a failed close also falls through to discard_output, which must
        // not see a descriptor already given to close.
        out.fd = -1;
        if (close(fd) == 0) return ZEL_OK;
    }
    discard_output(&out);
    return ZEL_PASS_FAILED;
}

}  // namespace zel
