#include "tests/run_binary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace zel::test {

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

}  // namespace

ChildResult run_zel(const ChildSpec& spec) {
    ChildResult result;
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    if (spec.stdout_to_closed_pipe) close(out_pipe[0]);

    std::vector<std::string> argv_text = {ZEL_BINARY};
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    for (const auto& [k, v] : spec.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        if (!spec.dir.empty() && chdir(spec.dir.c_str()) != 0) _exit(120);
        umask(mode_t(spec.umask_value));
        if (spec.file_size_limit >= 0) {
            rlimit limit{rlim_t(spec.file_size_limit), rlim_t(spec.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        signal(SIGPIPE, SIG_DFL);
        dup2(err_pipe[1], 2);
        if (spec.close_stdout)
            close(1);
        else
            dup2(out_pipe[1], 1);
        execve(argv[0], argv.data(), envp.data());
        _exit(121);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    const auto started = std::chrono::steady_clock::now();
    bool signalled = spec.signal_after_ms == 0;
    // Until the signal is sent, standard output is left unread: once the pipe is full
    // the child blocks in mid-run, which is where the signal is meant to find it.
    const int out_fd = spec.stdout_to_closed_pipe ? -1 : out_pipe[0];
    pollfd fds[2] = {{signalled ? out_fd : -1, POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, 5);
        if (ready > 0) {
            if (fds[0].revents & (POLLIN | POLLHUP)) drain(fds[0].fd, &result.out, false);
            if (fds[1].revents & (POLLIN | POLLHUP)) drain(fds[1].fd, &result.err, false);
        }
        if (!signalled && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(spec.signal_after_ms)) {
            if (spec.mid_run) spec.mid_run();
            if (spec.signal_number != 0) kill(pid, spec.signal_number);
            signalled = true;
            fds[0].fd = out_fd;
        }
        int wstatus = 0;
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            // Whatever is still in the pipes.
            fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
            fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
            if (!spec.stdout_to_closed_pipe) drain(out_pipe[0], &result.out, true);
            drain(err_pipe[0], &result.err, true);
            if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
            if (WIFSIGNALED(wstatus)) result.term_signal = WTERMSIG(wstatus);
            break;
        }
    }
    if (!spec.stdout_to_closed_pipe) close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
}

}  // namespace zel::test
