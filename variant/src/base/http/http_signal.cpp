// Signal watcher thread.
#include "base/http/http_signal.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {
void ignoreWakeup(int) {}
} // namespace

void SignalWatcher::add(int sig, Handler handler)
{
    // Changes are refused while running because the watcher thread reads handlers_ without a lock;
    // SIGWINCH is kept for waking the watcher.
    if (running_ || sig == SIGWINCH) return;
    handlers_[sig] = std::move(handler);
}

void SignalWatcher::remove(int sig)
{
    if (running_ || sig == SIGWINCH) return;
    handlers_.erase(sig);
}

void SignalWatcher::start()
{
    if (running_) {
        fprintf(stderr, "Assertion failed: !running\n");
        abort();
    }
    running_ = true;
    sigset_t set;
    sigemptyset(&set);
    for (const auto& h : handlers_) sigaddset(&set, h.first);
    sigaddset(&set, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The mask is set before the thread is created, so the thread inherits it and sigwait can
    // collect these signals.
    thread_ = std::thread(&SignalWatcher::run, this);
}

void SignalWatcher::stop()
{
    if (!thread_.joinable()) return;
    // stop_ is set before the wake-up, so the watcher sees it as soon as sigwait returns.
    stop_ = true;
    // Sent to the watcher thread itself: a process-directed signal could be
    // taken by another thread that does not block it, leaving the watcher
    // waiting.
    pthread_kill(thread_.native_handle(), SIGWINCH);
    thread_.join();
}

void SignalWatcher::run()
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto& h : handlers_) sigaddset(&set, h.first);
    sigaddset(&set, SIGWINCH);
    struct sigaction sa = {};
    sa.sa_handler = ignoreWakeup;
    sigemptyset(&sa.sa_mask);
    // SIGWINCH gets a do-nothing handler in place of its default disposition, which is to ignore
    // it.
    sigaction(SIGWINCH, &sa, nullptr);
    for (;;) {
        if (stop_) return;
        int sig = 0;
        // A failed wait is simply retried.
        if (sigwait(&set, &sig) != 0) continue;
        if (stop_) return;
        auto it = handlers_.find(sig);
        if (it == handlers_.end()) continue;
        it->second(sig);
    }
}
