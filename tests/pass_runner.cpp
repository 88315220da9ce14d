#include "tests/pass_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/progress.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel::test {

KeySetting key_from_hex(const std::string& hex) {
    KeySetting key{};
    const auto bytes = hex_bytes(hex);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

PassOutcome run_pass_on_files(bool encoding, const std::string& in_path, const std::string& out_path,
                              const KeySetting& key, const PassOptions& options) {
    PassOutcome outcome;
    InputFile in;
    EXPECT_EQ(open_input(in_path.c_str(), &in), InputOpen::ok);
    PassPlan plan;
    outcome.plan = encoding ? plan_encode(in, &plan) : plan_decode(in, &plan);
    if (outcome.plan != PlanStatus::ok) {
        close_file(in.fd);
        return outcome;
    }
    OutputFile out;
    EXPECT_TRUE(create_output(out_path.c_str(), in, &out));

    const std::string progress_path = out_path + ".progress";
    ProgressLine progress;
    progress.fd = open(progress_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const ProgressHooks hooks = progress_hooks(&progress);
    outcome.pass = encoding ? encode_file(plan, out, key, hooks, options) : decode_file(plan, out, key, hooks, options);
    close_file(progress.fd);
    outcome.progress = read_file(progress_path).value_or("<none>");
    unlink(progress_path.c_str());
    if (outcome.pass == PassStatus::ok)
        close_file(out.fd);
    else
        discard_output(&out);
    close_file(in.fd);
    return outcome;
}

}  // namespace zel::test
