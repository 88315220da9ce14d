#pragma once
// Runs one pass in-process on two paths through the program's own sequence (open,
// plan, create, pass, keep or remove), so tests can set the internal options (threads,
// chunk size) and see the progress bytes.
#include <string>

#include "filecodec/passes.h"

namespace zel::test {

struct PassOutcome {
    int status = -1;  // the exit status the program would give
    std::string progress;
};

PassOutcome run_pass_on_files(bool encoding, const std::string& in_path, const std::string& out_path,
                              const KeySetting& key, const PassOptions& options = {});

KeySetting key_from_hex(const std::string& hex);

}  // namespace zel::test
