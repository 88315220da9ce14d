/*
 * Sends a pass's progress to a scratch file beside the output, then reads it back and deletes it.
 */
#include "tests/pass_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include "cli/run.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel::test {

KeySetting key_from_hex(const std::string& hex) {
    KeySetting key{};
    const auto bytes = hex_bytes(hex);
    // Bounded only by the hex, which must not decode to more than the key holds; shorter input
    // leaves the tail value-initialised.
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

PassOutcome run_pass_on_files(bool encoding, const std::string& in_path, const std::string& out_path,
                              const KeySetting& key, const PassOptions& options) {
    PassOutcome outcome;
    const std::string progress_path = out_path + ".progress";
    const int progress_fd = open(progress_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    outcome.status = run_file_pass(encoding, in_path.c_str(), out_path.c_str(), key, options, progress_fd);
    close(progress_fd);
    outcome.progress = read_file(progress_path).value_or("<none>");
    unlink(progress_path.c_str());
    return outcome;
}

}  // namespace zel::test
