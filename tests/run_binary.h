#pragma once
// Runs the built program as a child process, the way a shell would.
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

struct ChildSpec {
    std::string binary = ZEL_BINARY;         // the program as built
    std::vector<std::string> args;           // after the program name
    std::map<std::string, std::string> env;  // ZEL_* come only from here
    std::string dir;                         // working folder
    bool close_stdout = false;               // start with descriptor 1 closed
    bool stdout_to_closed_pipe = false;      // a pipe nobody reads
    std::string stdout_file;                 // standard output to this file instead (truncated)
    bool stdout_nonblocking = false;         // the pipe set O_NONBLOCK, as its reader may
    int stdout_pipe_bytes = 0;               // the pipe's capacity, if not the system's
    int stdout_read_interval_ms = 0;         // read the pipe only this often
    std::vector<int> ignored_signals;        // ignored when the program starts (nohup)
    int cpus = 0;                            // run on the first this many processors (taskset)
    long file_size_limit = -1;               // RLIMIT_FSIZE in bytes
    long open_files_limit = -1;              // RLIMIT_NOFILE
    int umask_value = 022;
    Trigger trigger = Trigger::none;
    std::function<void()> mid_run;       // done at the trigger,
    std::vector<int> signals;            // then these sent, in order
    std::chrono::microseconds delay{0};  // for Trigger::after_delay
    int deadline_ms = 60000;             // past it the child is killed and the case fails
};

struct ChildResult {
    int status = -1;      // exit status, or -1 when killed by a signal
    int term_signal = 0;  // the signal that killed it, if any
    bool timed_out = false;
    std::string out;
    std::string err;
};

ChildResult run_zel(const ChildSpec& spec);

// The program runs under an emulator (a cross build's tests).
bool running_under_emulator();

}  // namespace zel::test
