#include "platform/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace zel {

namespace {

// Every signal whose default action ends the process, but SIGKILL and SIGSTOP, which
// cannot be caught, and SIGPIPE and SIGXFSZ, which are ignored. The real-time signals
// are added at run time where the system has them, and the Linux-only ones only there.
constexpr int ENDING_SIGNALS[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV,   SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// A fault of this thread's own code (si_code > 0): it must be handled where it
// happened, since returning would only run the faulting instruction again.
bool is_own_fault(int sig, const siginfo_t* info) {
    const bool fault_signal =
        sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGSYS;
    return fault_signal && info != nullptr && info->si_code > 0;
}

sigset_t taken_over;  // written while every signal is held, before any handler can run
pthread_t run_thread;
std::atomic<const OutputFile*> output_to_remove{nullptr};
sigset_t mask_before_hold;

[[noreturn]] void end_by_signal(int sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    raise(sig);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
    // Only a signal whose default is to be ignored or to stop could get here.
    _exit(128 + sig);
}

// C linkage for sigaction, internal linkage so that the name cannot clash with a
// name of the program linking the library.
extern "C" {
static void on_interrupt(int sig, siginfo_t* info, void*);
}

void on_interrupt(int sig, siginfo_t* info, void*) {
    // Only async-signal-safe calls from here on. The cleanup runs in the run's thread,
    // where the output was registered and where it ends; the threads of a pass may
    // write the output too, so their writes are stopped and waited for first.
    if (!pthread_equal(pthread_self(), run_thread) && !is_own_fault(sig, info)) {
        pthread_kill(run_thread, sig);
        return;
    }
    // (A pipe or a device has no content to destroy, and a write to it may block.)
    const OutputFile* out = output_to_remove.exchange(nullptr);
    if (out != nullptr && out->regular) {
        stop_output_writes();
        discard_output(*out);
    }
    end_by_signal(sig);
}

// The run that stops itself: the first signal is kept for the end, a second one ends
// the process at once.
std::atomic<bool>* stop_request = nullptr;
std::atomic<int> requested_by{0};

extern "C" {
static void on_stop_request(int sig, siginfo_t* info, void*);
}

void on_stop_request(int sig, siginfo_t* info, void*) {
    // Only async-signal-safe calls (lock-free atomics among them), on whichever thread.
    int none = 0;
    if (is_own_fault(sig, info) || !requested_by.compare_exchange_strong(none, sig)) end_by_signal(sig);
    stop_request->store(true);
}

void take_over_ending_signals(void (*handler)(int, siginfo_t*, void*)) {
    sigemptyset(&taken_over);
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    // One call a signal, not a look and then a change: the handler goes in, and what
    // was there goes back unless it was the default or ours. Every signal is held
    // meanwhile, so none meets a handler it was not meant to have; one that waits for
    // a disposition put back to SIG_IGN is dropped by that.
    sigset_t all, mask_before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &mask_before);
    auto take_over = [&](int sig) {
        struct sigaction before {};
        if (sigaction(sig, &action, &before) != 0) return;
        const bool ours = (before.sa_flags & SA_SIGINFO) != 0 &&
                          (before.sa_sigaction == on_interrupt || before.sa_sigaction == on_stop_request);
        const bool by_default = (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_DFL;
        if (ours || by_default)
            sigaddset(&taken_over, sig);
        else
            sigaction(sig, &before, nullptr);
    };
    for (const int sig : ENDING_SIGNALS) take_over(sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take_over(sig);
#endif
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

void install_interrupt_cleanup() {
    run_thread = pthread_self();
    take_over_ending_signals(on_interrupt);
}

void install_interrupt_request(std::atomic<bool>* stop) {
    stop_request = stop;
    take_over_ending_signals(on_stop_request);
}

int interrupt_requested() { return requested_by.load(); }

void end_by_interrupt() {
    const int sig = requested_by.load();
    if (sig != 0) end_by_signal(sig);
    _exit(128 + SIGTERM);
}

void set_output_to_remove(const OutputFile* out) { output_to_remove.store(out); }

void hold_interrupts() { pthread_sigmask(SIG_BLOCK, &taken_over, &mask_before_hold); }

void release_interrupts() { pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr); }

bool interrupt_pending() {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&taken_over, sig) == 1 && sigismember(&pending, sig) == 1) return true;
    return false;
}

}  // namespace zel
