// Threads that never take a stop signal (SIGINT, SIGTERM) meant for the main
// thread, which is the one that turns it into an orderly stop.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

// Starts std::thread(args...) with every signal blocked; a new thread
// inherits the mask, and the caller's own mask is restored.
template <class... Args>
std::thread start_background_thread(Args&&... args) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread t(std::forward<Args>(args)...);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return t;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}
