#pragma once
// Runs the built program as a child process, the way a shell would.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zel::test {

struct ChildSpec {
    std::vector<std::string> args;              // after the program name
    std::map<std::string, std::string> env;     // ZEL_* come only from here
    std::string dir;                            // working folder
    bool close_stdout = false;                  // start with descriptor 1 closed
    bool stdout_to_closed_pipe = false;         // a pipe nobody reads
    long file_size_limit = -1;                  // RLIMIT_FSIZE in bytes
    int umask_value = 022;
    int signal_after_ms = 0;                    // this long after start, standard output
    int signal_number = 0;                      // unread till then: send this signal,
    std::function<void()> mid_run;              // and/or do this

};

struct ChildResult {
    int status = -1;       // exit status, or -1 when killed by a signal
    int term_signal = 0;   // the signal that killed it, if any
    std::string out;
    std::string err;
};

ChildResult run_zel(const ChildSpec& spec);

}  // namespace zel::test
