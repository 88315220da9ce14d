#pragma once
// Runs the built program as a child process, the way a shell would. The command-line
// tests may be pointed at another build of the program instead, such as the Windows
// one under Wine: ZEL_TEST_PROGRAM names it and ZEL_TEST_EMULATOR the command that
// runs it (words separated by blanks); the child then also gets the runner's
// environment, which the emulator needs, but no ZEL_ variable of it. ctest runs each
// test in its own folder, so the path is best absolute:
//   ZEL_TEST_PROGRAM=$PWD/build-win64/zel.exe ZEL_TEST_EMULATOR="setarch -R wine" ctest --test-dir build -R CommandLine
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zel::test {

// When the test steps in part-way through a run (mid_run, then signal_number).
enum class Trigger {
    none,
    // The child has written its first bytes to standard output. Standard output is left
    // unread till then, so a run with more progress text than the pipe holds is sure to
    // be in mid-pass, blocked or not.
    first_output,
    // The child sleeps in an open call (an output FIFO with no reader).
    waiting_in_open,
    // The child has written its first bytes to standard error.
    first_error_output,
    // ChildSpec::delay after the start.
    after_delay,
};

// ZEL_TEST_PROGRAM if set, else the program built with the tests.
std::string program_under_test();

// The program under test is a Windows one (a .exe): its standard output is in text
// mode, and the cases of POSIX alone do not apply.
bool windows_program();

// A text line as the program under test writes it: "\n" is CR LF on Windows.
std::string text_line(std::string text);

struct ChildSpec {
    std::string binary = program_under_test();  // the program as built, or ZEL_TEST_PROGRAM
    std::vector<std::string> args;              // after the program name
    std::map<std::string, std::string> env;     // ZEL_* come only from here
    std::string dir;                            // working folder
    bool close_stdout = false;                  // start with descriptor 1 closed
    bool stdout_to_closed_pipe = false;         // a pipe nobody reads
    std::string stdout_file;                    // standard output to this file instead (truncated)
    bool stdout_nonblocking = false;            // the pipe set O_NONBLOCK, as its reader may
    int stdout_pipe_bytes = 0;                  // the pipe's capacity, if not the system's
    int stdout_read_interval_ms = 0;            // read the pipe only this often
    std::vector<int> ignored_signals;           // ignored when the program starts (nohup)
    int cpus = 0;                               // run on the first this many processors (taskset)
    long file_size_limit = -1;                  // RLIMIT_FSIZE in bytes
    long open_files_limit = -1;                 // RLIMIT_NOFILE
    std::string stdin_file;                     // standard input from this file (else inherited)
    int umask_value = 022;
    Trigger trigger = Trigger::none;
    std::function<void()> mid_run;               // done at the trigger,
    std::vector<int> signals;                    // then these sent, in order,
    std::function<void(int pid)> after_signals;  // and then this done
    std::chrono::microseconds delay{0};          // for Trigger::after_delay
    int deadline_ms = 60000;                     // past it the child is killed and the case fails
};

struct ChildResult {
    int status = -1;      // exit status, or -1 when killed by a signal
    int term_signal = 0;  // the signal that killed it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
};

ChildResult run_zel(const ChildSpec& spec);

// The program runs under an emulator (a cross build's tests, or ZEL_TEST_EMULATOR).
bool running_under_emulator();

}  // namespace zel::test
