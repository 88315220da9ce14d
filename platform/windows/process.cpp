#include "platform/process.h"

#include <set>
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
    // Made once and never changed, so that it lasts to the end of the process as argv
    // itself would: a second call hands out the same words.
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    if (pointers.empty()) {
        for (int i = 0; i < wide_count; ++i) texts.push_back(windows::utf8_from_wide(wide_args[i]));
        for (std::string& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
    }
    *argc = int(pointers.size() - 1);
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
    // Every value handed out stays, unchanged, to the end of the process: a later call
    // that finds another value adds it beside the earlier ones (a set's elements never
    // move), so that no pointer returned before is overwritten.
    static std::set<std::string> values;
    return values.insert(windows::utf8_from_wide(value.c_str())).first->c_str();
}

}  // namespace zel
