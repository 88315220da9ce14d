#include "platform/process.h"

#include <map>
#include <string>
#include <vector>

#include "platform/windows/native.h"

// The C runtime's own wide-character reading of the command line (msvcrt), which also
// fills main's argv: quotes group words, and with 0 for wildcards none is expanded.
extern "C" {
struct ZelStartupInfo {
    int new_mode;
};
int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards, ZelStartupInfo* info);
}

namespace zel {

void program_arguments(int* argc, char*** argv) {
    int wide_count = 0;
    wchar_t** wide_args = nullptr;
    wchar_t** wide_env = nullptr;
    ZelStartupInfo info{0};
    if (__wgetmainargs(&wide_count, &wide_args, &wide_env, 0, &info) != 0 || wide_count < 0) return;
    // For the rest of the process, as argv itself would be.
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    texts.clear();
    for (int i = 0; i < wide_count; ++i) texts.push_back(windows::utf8_from_wide(wide_args[i]));
    pointers.clear();
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    *argc = wide_count;
    *argv = pointers.data();
}

const char* environment_value(const char* name) {
    std::wstring wide_name;
    if (!windows::wide_from_utf8(name, &wide_name)) return nullptr;
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) return nullptr;
    std::wstring value(size, L'\0');
    const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (written == 0 || written >= size) return nullptr;
    value.resize(written);
    // One stable copy per name, valid to the end of the process.
    static std::map<std::string, std::string> values;
    std::string& stored = values[name];
    stored = windows::utf8_from_wide(value.c_str());
    return stored.c_str();
}

}  // namespace zel
