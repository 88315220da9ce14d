#pragma once
// The console a program was started with, for a program that a file manager starts
// (files dropped onto it): Windows gives such a process a console window of its own,
// which closes, and takes its messages with it, as soon as the process ends.
namespace zel {

struct ConsoleState {
    unsigned processes = 0;         // the processes attached to this process's console (0: none)
    bool input_is_console = false;  // standard input is that console, not a file, pipe or device
};

// On Windows the console's process list and standard input's kind; elsewhere no
// console (a terminal stays open after its program ends).
ConsoleState console_state();

// Waits for one key pressed on the console (a key-down, after any typed before), or,
// when standard input is not a console, for one byte of it or its end.
void wait_for_key_press();

}  // namespace zel
