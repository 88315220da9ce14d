#include "tests/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace zel::test {

namespace {

const char* environment(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The emulator's words: the build's ('|'-separated) for its own program, the
// runner's (blank-separated) for ZEL_TEST_PROGRAM.
std::vector<std::string> emulator_words() {
    const bool other_program = environment("ZEL_TEST_PROGRAM") != nullptr;
    const char* text = other_program ? environment("ZEL_TEST_EMULATOR") : ZEL_BINARY_EMULATOR;
    const char separator = other_program ? ' ' : '|';
    std::vector<std::string> words;
    for (std::string_view rest = text == nullptr ? "" : text; !rest.empty();) {
        const std::size_t end = std::min(rest.find(separator), rest.size());
        if (end > 0) words.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return words;
}

// execve does not search the PATH; the runner's is searched here.
std::string on_path(const std::string& command) {
    if (command.find('/') != std::string::npos) return command;
    const char* path = environment("PATH");
    for (std::string_view rest = path == nullptr ? "" : path; !rest.empty();) {
        const std::size_t end = std::min(rest.find(':'), rest.size());
        std::string candidate = std::string(rest.substr(0, end)) + "/" + command;
        if (end > 0 && access(candidate.c_str(), X_OK) == 0) return candidate;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return command;
}

}  // namespace

std::string program_under_test() {
    // Absolute, since each case runs in a folder of its own.
    const char* other = environment("ZEL_TEST_PROGRAM");
    return other != nullptr ? std::filesystem::absolute(other).string() : ZEL_BINARY;
}

bool windows_program() {
    const std::string program = program_under_test();
    return program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0;
}

std::string text_line(std::string text) {
    if (windows_program() && !text.empty() && text.back() == '\n') {
        text.pop_back();
        text += "\r\n";
    }
    return text;
}

bool running_under_emulator() { return !emulator_words().empty(); }

namespace {

// One read while the child runs; everything once it has exited.
void drain(int fd, std::string* into, bool all) {
    char buf[65536];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
        if (n > 0) into->append(buf, std::size_t(n));
    } while (all && n > 0);
}

// The child is asleep in open or openat: the kernel shows the call it sleeps in, by
// number. Under an emulator those are the emulator's own numbers, not this build's, so
// there being asleep (state S) must do; nothing else puts the child to sleep that early.
bool asleep_in_open(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat_file(proc + "/stat");
    std::string stat_text;
    std::getline(stat_file, stat_text);
    const std::size_t paren = stat_text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat_text.size() || stat_text[paren + 2] != 'S') return false;
    if (!running_under_emulator()) {
        std::ifstream in(proc + "/syscall");
        long number = -1;
        if (!(in >> number)) return false;
#ifdef SYS_open
        if (number == SYS_open) return true;
#endif
        return number == SYS_openat;
    }
    return true;
}

[[noreturn]] void exec_child(const ChildSpec& spec, int out_write, int err_write, char** argv, char** envp) {
    if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) _exit(120);
    umask(mode_t(spec.umask_value));
    if (spec.file_size_limit >= 0) {
        rlimit limit{rlim_t(spec.file_size_limit), rlim_t(spec.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (spec.open_files_limit >= 0) {
        rlimit limit{rlim_t(spec.open_files_limit), rlim_t(spec.open_files_limit)};
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The test runner's own dispositions and mask are not the child's business.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    for (const int sig : spec.ignored_signals) signal(sig, SIG_IGN);
    if (spec.cpus > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < spec.cpus; ++cpu) CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dup2(err_write, 2);
    if (!spec.stdin_file.empty()) {
        const int fd = open(spec.stdin_file.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) != 0) _exit(123);
    }
    if (spec.close_stdout) {
        close(1);
    } else if (!spec.stdout_file.empty()) {
        const int fd = open(spec.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) != 1) _exit(122);
    } else {
        dup2(out_write, 1);
    }
    // Nothing else the test runner holds (ctest may pass descriptors on), so that the
    // program's descriptors are its own, as from a shell.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(argv[0], argv, envp);
    _exit(121);
}

}  // namespace

ChildResult run_zel(const ChildSpec& spec) {
    ChildResult result;
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    if (spec.stdout_pipe_bytes > 0) {
        EXPECT_GE(fcntl(out_pipe[1], F_SETPIPE_SZ, spec.stdout_pipe_bytes), 0);
    }
    if (spec.stdout_nonblocking) {
        EXPECT_EQ(fcntl(out_pipe[1], F_SETFL, O_NONBLOCK), 0);
    }
    const bool stdout_read = !spec.stdout_to_closed_pipe && !spec.close_stdout && spec.stdout_file.empty();
    if (!stdout_read) close(out_pipe[0]);

    // A cross build runs the program through the emulator its tests run under.
    std::vector<std::string> argv_text = emulator_words();
    // An emulator named at run time is found on the runner's PATH and runs on the
    // runner's environment (a Wine prefix, say); the key setting comes from the case.
    std::vector<std::string> env_text;
    if (environment("ZEL_TEST_PROGRAM") != nullptr) {
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "ZEL_", 4) != 0 && std::strncmp(*e, "LC_ALL=", 7) != 0) env_text.emplace_back(*e);
    } else {
        env_text.emplace_back("PATH=/usr/bin:/bin");
    }
    // Names are UTF-8: Wine reads the arguments and the file names by the locale.
    env_text.emplace_back("LC_ALL=C.UTF-8");
    for (const auto& [k, v] : spec.env) env_text.push_back(k + "=" + v);
    if (!argv_text.empty()) argv_text[0] = on_path(argv_text[0]);
    argv_text.push_back(spec.binary);
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) exec_child(spec, out_pipe[1], err_pipe[1], argv.data(), envp.data());
    close(out_pipe[1]);
    close(err_pipe[1]);

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    if (spec.trigger == Trigger::after_delay) std::this_thread::sleep_until(started + spec.delay);
    auto last_read = started;
    bool triggered = spec.trigger == Trigger::none;
    const int out_fd = stdout_read ? out_pipe[0] : -1;
    const auto interval = std::chrono::milliseconds(spec.stdout_read_interval_ms);
    for (;;) {
        // Until the trigger, standard output is only watched for its first bytes, never read.
        const bool read_out = triggered && Clock::now() - last_read >= interval;
        const bool watch_out = read_out || (!triggered && spec.trigger == Trigger::first_output);
        pollfd fds[2] = {{watch_out ? out_fd : -1, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        const int ready = poll(fds, 2, 2);
        if (ready > 0) {
            if (read_out && (fds[0].revents & (POLLIN | POLLHUP))) {
                drain(out_fd, &result.out, false);
                last_read = Clock::now();
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) drain(fds[1].fd, &result.err, false);
        }
        if (!triggered) {
            const bool now = spec.trigger == Trigger::first_output         ? (fds[0].revents & POLLIN) != 0
                             : spec.trigger == Trigger::first_error_output ? !result.err.empty()
                             : spec.trigger == Trigger::after_delay        ? true
                                                                           : asleep_in_open(pid);
            if (now) {
                if (spec.mid_run) spec.mid_run();
                for (const int sig : spec.signals) kill(pid, sig);
                if (spec.after_signals) spec.after_signals(pid);
                triggered = true;
            }
        }
        int wstatus = 0;
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            // Whatever is still in the pipes.
            fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
            if (stdout_read) {
                fcntl(out_fd, F_SETFL, O_NONBLOCK);
                drain(out_fd, &result.out, true);
            }
            drain(err_pipe[0], &result.err, true);
            if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
            if (WIFSIGNALED(wstatus)) result.term_signal = WTERMSIG(wstatus);
            break;
        }
        if (Clock::now() - started > std::chrono::milliseconds(spec.deadline_ms)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            result.timed_out = true;
            ADD_FAILURE() << "the child ran past its deadline of " << spec.deadline_ms << " ms and was killed"
                          << (triggered ? "" : " (the trigger never came)");
            break;
        }
    }
    if (stdout_read) close(out_fd);
    close(err_pipe[0]);
    return result;
}

}  // namespace zel::test
