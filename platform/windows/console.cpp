#include "platform/console.h"

#include "platform/windows/native.h"

namespace zel {

namespace {

bool is_console_input(HANDLE input) {
    DWORD mode = 0;
    return input != nullptr && input != INVALID_HANDLE_VALUE && GetFileType(input) == FILE_TYPE_CHAR &&
           GetConsoleMode(input, &mode) != 0;
}

}  // namespace

ConsoleState console_state() {
    ConsoleState state;
    // Room for two is enough to tell "alone" from "shared" (cmd, PowerShell, a script's
    // interpreter attached as well).
    DWORD list[2] = {};
    state.processes = unsigned(GetConsoleProcessList(list, 2));
    state.input_is_console = is_console_input(GetStdHandle(STD_INPUT_HANDLE));
    return state;
}

void wait_for_key_press() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!is_console_input(input)) {
        char byte = 0;
        DWORD got = 0;
        if (input != nullptr && input != INVALID_HANDLE_VALUE) ReadFile(input, &byte, 1, &got, nullptr);
        return;
    }
    // Keys pressed while the batch ran do not count.
    FlushConsoleInputBuffer(input);
    for (;;) {
        INPUT_RECORD record{};
        DWORD got = 0;
        if (ReadConsoleInputW(input, &record, 1, &got) == 0) return;
        if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) return;
    }
}

}  // namespace zel
