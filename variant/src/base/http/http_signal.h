// A thread that turns asynchronous POSIX signals into ordinary calls: the
// registered signals are blocked, the watcher thread waits for them
// synchronously and calls each signal's handler in normal thread context
// (handlers may lock, allocate and log).  SIGWINCH is the internal wake-up
// signal and never carries a handler.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <thread>

class SignalWatcher {
public:
    using Handler = std::function<void(int)>;

    SignalWatcher() = default;
    ~SignalWatcher() { stop(); }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Registers or replaces a handler; ignored once started and for SIGWINCH.
    void add(int sig, Handler handler);
    // Removes a handler; ignored once started and for SIGWINCH.
    void remove(int sig);
    // Blocks the registered signals and SIGWINCH in the calling thread
    // (threads created later inherit the mask) and starts the watcher.  A
    // watcher starts once.
    void start();
    // Ends and joins the watcher thread, if it runs.
    void stop();

    bool running() const { return running_; }

private:
    void run();

    std::thread thread_;
    std::map<int, Handler> handlers_;
    bool running_ = false;
    std::atomic<bool> stop_{false};
};
