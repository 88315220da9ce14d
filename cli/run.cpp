#include "cli/run.h"

#include <string.h>
#include <unistd.h>

#include "cli/key_setting.h"
#include "cli/progress.h"
#include "filecodec/passes.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"

namespace zel {

namespace {

int refusal_status(PlanStatus status) {
    return status == PlanStatus::read_failed ? EXIT_PASS_FAILED : EXIT_REFUSED;
}

}  // namespace

int run_file_pass(bool encoding, const char* in_path, const char* out_path, const KeySetting& key,
                  const PassOptions& options, int progress_fd) {
    InputFile in;
    switch (open_input(in_path, &in)) {
        case InputOpen::ok: break;
        case InputOpen::cannot_open: return EXIT_CANNOT_OPEN;
        case InputOpen::not_regular: return EXIT_REFUSED;
    }
    // Every check on the input runs before the output exists.
    PassPlan plan;
    const PlanStatus planned = encoding ? plan_encode(in, &plan) : plan_decode(in, &plan);
    if (planned != PlanStatus::ok) {
        close_file(in.fd);
        return refusal_status(planned);
    }
    OutputFile out;
    hold_interrupts();
    const bool created = create_output(out_path, in, &out);
    if (created && out.regular) set_output_to_remove(out_path);
    release_interrupts();
    if (!created) {
        close_file(in.fd);
        return EXIT_CANNOT_OPEN;
    }

    ProgressLine progress;
    progress.fd = progress_fd;
    const ProgressHooks hooks = progress_hooks(&progress);
    const PassStatus status = encoding ? encode_file(plan, out, key, hooks, options)
                                       : decode_file(plan, out, key, hooks, options);
    set_output_to_remove(nullptr);
    close_file(in.fd);
    if (status == PassStatus::ok) {
        const int fd = out.fd;
        out.fd = -1;
        if (close(fd) == 0) return EXIT_DONE;
    }
    discard_output(&out);
    return EXIT_PASS_FAILED;
}

int run(int argc, char** argv, const PassOptions& options) {
    ensure_standard_descriptors();
    install_interrupt_cleanup();
    if (argc < 4) {
        write_all_outside_fault_seam(STDOUT_FILENO, USAGE_LINE, sizeof USAGE_LINE - 1);
        return EXIT_DONE;
    }
    const char mode = argv[1][0];
    if (mode != 'e' && mode != 'd') return EXIT_DONE;

    KeySetting key{};
    if (read_key_setting_from_environment(&key) != KeySettingStatus::ok) return EXIT_KEY_SETTING;
    const int status = run_file_pass(mode == 'e', argv[2], argv[3], key, options, STDOUT_FILENO);
    explicit_bzero(key.data(), key.size());
    return status;
}

}  // namespace zel
