// The outputs a caller writes itself: the file layer's output, with the steps of the
// file pass's end around the caller's writes.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "libzel/failure.h"
#include "platform/file_io.h"
#include "zel/zel.h"

struct zel_output {
    std::string path;  // the file layer keeps a pointer to it until the handles close
    zel::OutputFile file;
};

namespace {

void end(zel_output* output) {
    zel::close_output_handles(&output->file);
    delete output;
}

}  // namespace

extern "C" {

int zel_output_open(const char* path, zel_output** output) {
    if (path == nullptr || output == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    auto* made = new (std::nothrow) zel_output;
    if (made == nullptr) return zel::fail(ZEL_PASS_FAILED, ZEL_CAUSE_SYSTEM, ZEL_ON_OUTPUT, ENOMEM);
    made->path = path;
    zel::OutputCreate created = zel::create_output(made->path.c_str(), nullptr, 0, false, &made->file);
    if (created == zel::OutputCreate::no_reader)
        created = zel::create_output(made->path.c_str(), nullptr, 0, true, &made->file);
    if (created != zel::OutputCreate::ok) {
        const int status = zel::fail_system(
            created == zel::OutputCreate::no_resources ? ZEL_PASS_FAILED : ZEL_CANNOT_OPEN, ZEL_ON_OUTPUT);
        delete made;
        return status;
    }
    *output = made;
    return ZEL_OK;
}

intptr_t zel_output_handle(const zel_output* output) { return output == nullptr ? -1 : output->file.handle; }

int zel_output_is_regular(const zel_output* output) { return output != nullptr && output->file.regular ? 1 : 0; }

int zel_output_keep(zel_output* output) {
    if (output == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    if (!zel::sync_output(output->file) || !zel::seal_output(&output->file)) {
        const int status = zel::fail_system(ZEL_PASS_FAILED, ZEL_ON_OUTPUT);
        zel::discard_output(output->file);
        end(output);
        return status;
    }
    const zel::OutputKeep kept = zel::keep_output(&output->file);
    if (kept == zel::OutputKeep::kept) {
        end(output);
        return ZEL_OK;
    }
    const int status = kept == zel::OutputKeep::name_taken
                           ? zel::fail(ZEL_CANNOT_OPEN, ZEL_CAUSE_NAME_TAKEN, ZEL_ON_OUTPUT)
                           : zel::fail_system(ZEL_PASS_FAILED, ZEL_ON_OUTPUT);
    zel::discard_output(output->file);
    end(output);
    return status;
}

void zel_output_discard(zel_output* output) {
    if (output == nullptr) return;
    zel::discard_output(output->file);
    end(output);
}

}  // extern "C"
