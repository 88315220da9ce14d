#pragma once
// What the process is started with, in UTF-8 on every platform.
namespace zel {

// Replaces argc and argv by the platform's own reading of the command line: on
// Windows the wide-character arguments (quotes group, no wildcard expansion) as UTF-8,
// so that any file name gets through; elsewhere they stay as they are.
void program_arguments(int* argc, char*** argv);

// The value of an environment variable, nullptr when unset. Valid to the end of the
// process.
const char* environment_value(const char* name);

}  // namespace zel
