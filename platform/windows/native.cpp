#include "platform/windows/native.h"

namespace zel::windows {

namespace {

// Room left under MAX_PATH for what the system appends (a file name of 8.3 form, and
// the terminator) before a path needs the long form.
constexpr std::size_t CLASSIC_PATH_LIMIT = MAX_PATH - 12;

bool is_long_form(const std::wstring& path) { return path.rfind(L"\\\\?\\", 0) == 0; }

}  // namespace

bool wide_from_utf8(const char* utf8, std::wstring* wide) {
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (needed <= 0) return false;
    wide->assign(std::size_t(needed), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide->data(), needed) != needed) return false;
    wide->pop_back();  // the terminator, which the string keeps anyway
    return true;
}

bool full_path(std::wstring* path) {
    if (is_long_form(*path)) return true;
    const DWORD full_size = GetFullPathNameW(path->c_str(), 0, nullptr, nullptr);
    if (full_size == 0) return false;
    std::wstring full(full_size, L'\0');
    const DWORD written = GetFullPathNameW(path->c_str(), full_size, full.data(), nullptr);
    if (written == 0 || written >= full_size) return false;
    full.resize(written);
    *path = full;
    return true;
}

namespace {

bool is_reserved_name(const std::string& upper) {
    static constexpr const char* RESERVED[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* reserved : RESERVED)
        if (upper == reserved) return true;
    return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) && upper[3] >= '1' &&
           upper[3] <= '9';
}

std::string upper_case(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

}  // namespace

bool names_device_by_old_rules(const char* utf8) {
    const std::string path = upper_case(utf8);
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\", 0) == 0) return false;
    // The device's own name, alone (a colon after it is allowed, as in NUL:).
    std::string alone = path;
    if (!alone.empty() && alone.back() == ':') alone.pop_back();
    if (is_reserved_name(alone)) return false;
    // The last component's stem: up to its first dot, trailing spaces dropped.
    const std::size_t slash = path.find_last_of("\\/:");
    std::string stem = path.substr(slash == std::string::npos ? 0 : slash + 1);
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    return is_reserved_name(stem);
}

bool native_path(const char* utf8, std::wstring* wide) {
    if (!wide_from_utf8(utf8, wide)) return false;
    if (wide->size() < CLASSIC_PATH_LIMIT || is_long_form(*wide)) return true;

    std::wstring full = *wide;
    if (!full_path(&full)) return false;
    if (full.rfind(L"\\\\", 0) == 0)
        *wide = L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    else
        *wide = L"\\\\?\\" + full;
    return true;
}

std::string utf8_from_wide(const wchar_t* wide) {
    const int needed = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string utf8(std::size_t(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), needed, nullptr, nullptr);
    utf8.pop_back();
    return utf8;
}

}  // namespace zel::windows
