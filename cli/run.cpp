#include "cli/run.h"

#include <iterator>

#include "cli/key_setting.h"
#include "cli/progress.h"
#include "filecodec/file_pass.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/secret.h"
#include "zel/zel.h"

namespace zel {

namespace {

// The output is created and registered for cleanup, and the run ended, with the
// interrupting signals held.
constexpr OutputInterrupts HELD_INTERRUPTS = {hold_interrupts, release_interrupts, set_output_to_remove,
                                              interrupt_pending};

}  // namespace

int run_file_pass(bool encoding, const char* in_path, const char* out_path, const KeySetting& key,
                  const PassOptions& options, FileHandle progress_to) {
    ProgressLine progress;
    progress.out = progress_to;
    // The output must not be a file the run reads or writes beside it.
    const FileIdentity not_output[] = {file_identity(key_file_setting()), stream_identity(progress_to)};
    return int(transform_file(encoding, in_path, out_path, key, progress_hooks(&progress), options, not_output,
                              std::size(not_output), HELD_INTERRUPTS));
}

int run(int argc, char** argv, const PassOptions& options) {
    program_arguments(&argc, &argv);
    ensure_standard_descriptors();
    install_interrupt_cleanup();
    if (argc < 4) {
        write_text(standard_output(), USAGE_LINE, sizeof USAGE_LINE - 1);
        return ZEL_OK;
    }
    const char mode = argv[1][0];
    if (mode != 'e' && mode != 'd') return ZEL_OK;

    KeySetting key{};
    if (read_key_setting_from_environment(&key) != KeySettingStatus::ok) return ZEL_KEY_SETTING;
    const int status = run_file_pass(mode == 'e', argv[2], argv[3], key, options, standard_output());
    wipe_secret(key.data(), key.size());
    return status;
}

}  // namespace zel
