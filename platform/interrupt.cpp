/*
 * Removes the registered output and ends the process when an interrupting signal arrives. Normal
 * code hands the path to the handler through one atomic pointer, and can block the same signals
 * around steps that must not be split.
 */
#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace zel {

namespace {

constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<const char*> output_to_remove{nullptr};

extern "C" void on_interrupt(int sig) {
    // Only async-signal-safe calls from here on.
    if (const char* path = output_to_remove.exchange(nullptr)) unlink(path);
    // _exit skips atexit handlers and stdio flushing, which are unsafe in a handler; SIGTERM, 15,
    // gives status 143.
    _exit(128 + sig);
}

}  // namespace

void install_interrupt_cleanup() {
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    // Blocks other signals while the handler runs, so a second interrupt cannot nest inside it.
    sigfillset(&action.sa_mask);
    for (const int sig : INTERRUPTING_SIGNALS) sigaction(sig, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void set_output_to_remove(const char* path) { output_to_remove.store(path); }

namespace {

sigset_t interrupting_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : INTERRUPTING_SIGNALS) sigaddset(&set, sig);
    return set;
}

}  // namespace

void hold_interrupts() {
    const sigset_t set = interrupting_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_interrupts() {
    const sigset_t set = interrupting_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace zel
