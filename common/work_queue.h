// A queue that any thread adds to without waiting, worked off in order by a
// thread of its own, and the one way such a queue stops.
//
// The worker takes turns: one at its start, one whenever an item was added,
// another at once after a turn that asked for it while items wait, and, with
// a poll period, one whenever that long passes without any (for work that
// waits on a clock, or on a flag a signal handler sets). In a turn the
// owner's work holds the queue's lock: it takes what it works on from the
// items, or leaves an item there while it is worked on when others must still
// see it, and does the slow part with the lock released (Turn::unlocked).
//
// Stopping: stop() lets the worker go on, with what is queued and with what
// is added meanwhile, until no item is left or the drain window chosen at
// construction has passed (none: cut at once; kUntilEmpty: as long as it
// takes). Then cut() turns true, so that work under way can cut itself
// short, the worker ends after its turn, and stop() hands back the items
// left for the caller to settle. Once the worker has ended (also when its
// work gave up), every add is refused, and the item stays the caller's. A
// queue destroyed without stop() stops the same way and drops what is left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/background_thread.h"

template <class Item>
class WorkQueue {
public:
    using Items = std::deque<Item>;

    // What the worker does after a turn.
    enum class Next {
        go_on,    // another turn at once while items wait
        wait,     // none until an item is added, the poll period passes or stop() is called
        give_up,  // nothing more: the worker ends and adds are refused; the items wait for stop()
    };

    // One turn of the worker, holding the queue's lock.
    class Turn {
    public:
        // The items; only while the lock is held.
        Items& items() { return queue_.items_; }
        // Runs f with the lock released: adds go on meanwhile, and the items
        // must not be touched.
        template <class F>
        void unlocked(F&& f) {
            lock_.unlock();
            struct Relock {
                std::unique_lock<std::mutex>& lock;
                ~Relock() { lock.lock(); }
            } relock{lock_};
            std::forward<F>(f)();
        }

    private:
        friend class WorkQueue;
        Turn(WorkQueue& queue, std::unique_lock<std::mutex>& lock) : queue_(queue), lock_(lock) {}
        WorkQueue& queue_;
        std::unique_lock<std::mutex>& lock_;
    };
    using Work = std::function<Next(Turn&)>;

    // A drain window without end: stop() waits until the worker has worked
    // off every item (or given up).
    static constexpr std::chrono::milliseconds kUntilEmpty = std::chrono::milliseconds::max();

    // Starts the worker, which takes its first turn at once: an owner
    // declares its queue last, after everything work uses.
    WorkQueue(Work work, std::chrono::milliseconds drain, std::chrono::milliseconds poll = {})
        : work_(std::move(work)), drain_(drain), poll_(poll) {
        thread_ = start_background_thread(&WorkQueue::run, this);
    }
    ~WorkQueue() { stop(); }
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Runs f(items) under the lock and wakes the worker; false, without
    // running f, once the worker has ended.
    template <class F>
    bool add(F&& f) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (ended_) return false;
            std::forward<F>(f)(items_);
            woken_ = true;
        }
        cv_.notify_all();
        return true;
    }

    // Runs f(items) under the lock and returns what it returns: for a look
    // at the items, or at state the owner keeps under the queue's lock.
    template <class F>
    auto locked(F&& f) {
        std::lock_guard<std::mutex> lock(mu_);
        return std::forward<F>(f)(items_);
    }

    // Waits until no item waits and no turn is under way, or the worker has
    // ended; the second form false when timeout passed first.
    void wait_idle() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return idle(); });
    }
    bool wait_idle(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, timeout, [this] { return idle(); });
    }

    // The stop as the header says; returns the items left. A second stop
    // returns none at once. Not from the worker (it joins it).
    Items stop() {
        std::unique_lock<std::mutex> lock(mu_);
        if (stop_called_) return {};
        stop_called_ = true;
        stopping_ = true;
        woken_ = true;  // a worker waiting for news takes its turn now
        cv_.notify_all();
        const auto ended = [this] { return ended_; };
        if (drain_ == kUntilEmpty) cv_.wait(lock, ended);
        else cv_.wait_for(lock, drain_, ended);
        cut_ = true;
        cv_.notify_all();
        lock.unlock();
        thread_.join();
        lock.lock();
        Items left;
        left.swap(items_);
        return left;
    }

    // Whether stop() was called: work can spend less on what is left. Any thread.
    bool stopping() const { return stopping_.load(); }
    // Whether the drain window has passed: work under way cuts itself short.
    // Any thread.
    bool cut() const { return cut_.load(); }

private:
    bool idle() const { return (items_.empty() && !busy_) || ended_; }

    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        bool go_on = false;
        const auto due = [&] {
            return cut_ || woken_ || (go_on && !items_.empty()) || (stopping_ && items_.empty());
        };
        for (;;) {
            if (poll_.count() > 0) cv_.wait_for(lock, poll_, due);
            else cv_.wait(lock, due);
            if (cut_ || (stopping_ && items_.empty())) break;
            woken_ = false;
            busy_ = true;
            Turn turn(*this, lock);
            const Next next = work_(turn);
            busy_ = false;
            cv_.notify_all();
            if (next == Next::give_up) break;
            go_on = next == Next::go_on;
        }
        ended_ = true;
        cv_.notify_all();
    }

    const Work work_;
    const std::chrono::milliseconds drain_;
    const std::chrono::milliseconds poll_;
    std::mutex mu_;
    std::condition_variable cv_;
    Items items_;
    bool woken_ = true;  // the first turn, at the start
    bool busy_ = false;
    bool ended_ = false;
    bool stop_called_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};
