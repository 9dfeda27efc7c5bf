// The queue's worker and its one stop rule, with work the test controls: a
// gate holds a turn under way for as long as a case needs.
#include "common/work_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Queue = WorkQueue<int>;

// A turn that cannot end before the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Waits until opened or until give_up says so.
    template <class F>
    void pass(F give_up) {
        std::unique_lock<std::mutex> lock(mu_);
        while (!open_ && !give_up()) cv_.wait_for(lock, 5ms);
    }
    void pass() {
        pass([] { return false; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// What the worker did, read by the test once the queue is idle or stopped.
struct Worked {
    std::mutex mu;
    std::vector<int> items;
    bool saw_cut = false;
    std::vector<int> get() {
        std::lock_guard<std::mutex> lock(mu);
        return items;
    }
    void note(int item) {
        std::lock_guard<std::mutex> lock(mu);
        items.push_back(item);
    }
};

bool add(Queue& q, int item) {
    return q.add([item](Queue::Items& items) { items.push_back(item); });
}

// Takes the oldest item; the work of item 0 opens began, then waits at the
// gate (or until the drain is cut, saying so).
Queue::Work one_at_a_time(Queue*& self, Worked& worked, Gate& began, Gate& gate) {
    return [&self, &worked, &began, &gate](Queue::Turn& t) {
        if (t.items().empty()) return Queue::Next::wait;
        const int item = t.items().front();
        t.items().pop_front();
        t.unlocked([&] {
            if (item == 0) {
                began.open();
                gate.pass([&] { return self->cut(); });
            }
            if (self->cut()) {
                std::lock_guard<std::mutex> lock(worked.mu);
                worked.saw_cut = true;
            }
            worked.note(item);
        });
        return Queue::Next::go_on;
    };
}

// A queue whose work is one_at_a_time, with its gate and what it did.
struct Rig {
    explicit Rig(std::chrono::milliseconds drain) : q(one_at_a_time(self, worked, began, gate), drain) {
        self = &q;
    }
    Worked worked;
    Gate began, gate;
    Queue* self = nullptr;
    Queue q;
};

TEST(WorkQueue, ItemsOfEachProducerAreWorkedOffInTheirOrder) {
    Rig rig(Queue::kUntilEmpty);
    rig.gate.open();
    Queue& q = rig.q;
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&q, p] {
            for (int i = 1; i <= kEach; ++i) EXPECT_TRUE(add(q, p * 10000 + i));
        });
    for (auto& t : producers) t.join();
    q.wait_idle();
    const std::vector<int> items = rig.worked.get();
    ASSERT_EQ(items.size(), size_t(kProducers * kEach));
    std::vector<int> last(kProducers, 0);
    for (const int item : items) {
        int& seen = last[size_t(item / 10000)];
        EXPECT_EQ(item % 10000, seen + 1) << "out of order";
        seen = item % 10000;
    }
    EXPECT_TRUE(q.stop().empty());
}

// Idle means nothing waits and no turn is under way: an item already taken
// but still being worked on keeps the queue busy.
TEST(WorkQueue, WaitIdleWaitsForTheTurnUnderWay) {
    Rig rig(Queue::kUntilEmpty);
    Queue& q = rig.q;
    ASSERT_TRUE(add(q, 0));
    ASSERT_TRUE(add(q, 1));
    EXPECT_FALSE(q.wait_idle(100ms)) << "idle while item 0 was being worked on";
    rig.gate.open();
    EXPECT_TRUE(q.wait_idle(10s));
    EXPECT_EQ(rig.worked.get(), (std::vector<int>{0, 1}));
}

// The drain window decides what a stop still works off: the item under way
// waits at its gate until the window is over, and the queued ones are handed
// back to the caller then, untouched.
TEST(WorkQueue, TheDrainWindowBoundsWhatTheStopWorksOff) {
    const struct {
        const char* name;
        std::chrono::milliseconds drain;
        bool open_gate_during_drain;
        std::vector<int> worked;
        std::vector<int> left;
        bool cut_seen;
    } cases[] = {
        {"no window: cut at once", 0ms, false, {0}, {1, 2}, true},
        {"a window the work overruns", 300ms, false, {0}, {1, 2}, true},
        {"until empty", Queue::kUntilEmpty, true, {0, 1, 2}, {}, false},
    };
    for (const auto& c : cases) {
        Rig rig(c.drain);
            Queue& q = rig.q;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(q, i));
        rig.began.pass();
        const auto started = std::chrono::steady_clock::now();
        std::future<Queue::Items> stopped = std::async(std::launch::async, [&q] { return q.stop(); });
        if (c.open_gate_during_drain) {
            EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << c.name << ": the stop did not drain";
            rig.gate.open();
        }
        const Queue::Items left = stopped.get();
        if (c.drain != Queue::kUntilEmpty) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, c.drain) << c.name;
        }
        EXPECT_EQ(rig.worked.get(), c.worked) << c.name;
        EXPECT_EQ(std::vector<int>(left.begin(), left.end()), c.left) << c.name;
        EXPECT_EQ(rig.worked.saw_cut, c.cut_seen) << c.name;
        EXPECT_TRUE(q.cut()) << c.name;
    }
}

// Items added while the stop drains are worked off; once the worker has
// ended, an add is refused and its item stays the caller's.
TEST(WorkQueue, AddsDuringTheDrainAreWorkedOffAndAfterTheEndRefused) {
    Rig rig(Queue::kUntilEmpty);
    Queue& q = rig.q;
    ASSERT_TRUE(add(q, 0));
    std::future<Queue::Items> stopped = std::async(std::launch::async, [&q] { return q.stop(); });
    while (!q.stopping()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(add(q, 1)) << "refused during the drain";
    rig.gate.open();
    EXPECT_TRUE(stopped.get().empty());
    EXPECT_EQ(rig.worked.get(), (std::vector<int>{0, 1}));
    bool ran = false;
    EXPECT_FALSE(q.add([&ran](Queue::Items&) { ran = true; }));
    EXPECT_FALSE(ran) << "an add after the end touched the items";
    EXPECT_TRUE(q.wait_idle(0ms)) << "an ended queue waits for nothing";
    EXPECT_TRUE(q.stop().empty()) << "a second stop";
}

// A queue destroyed without stop() while its worker is busy cuts the work
// short, drops what waits and leaves no thread behind.
TEST(WorkQueue, DestroyedWithoutStopItDropsWhatIsLeft) {
    using Tokens = WorkQueue<std::shared_ptr<int>>;
    Gate gate;
    std::promise<void> busy;
    std::vector<std::weak_ptr<int>> tokens;
    {
        Tokens* self = nullptr;
        Tokens q(
            [&](Tokens::Turn& t) {
                if (t.items().empty()) return Tokens::Next::wait;
                const std::shared_ptr<int> token = std::move(t.items().front());
                t.items().pop_front();
                t.unlocked([&] {
                    if (*token == 0) {
                        busy.set_value();
                        gate.pass([&] { return self->cut(); });
                    }
                });
                return Tokens::Next::go_on;
            },
            std::chrono::milliseconds(0));
        self = &q;
        for (int i = 0; i < 3; ++i) {
            auto token = std::make_shared<int>(i);
            tokens.push_back(token);
            ASSERT_TRUE(q.add([&token](Tokens::Items& items) { items.push_back(std::move(token)); }));
        }
        busy.get_future().wait();
    }
    for (const auto& t : tokens) EXPECT_TRUE(t.expired());
}

// A work that can do no more gives up: the worker ends, adds are refused,
// and what it left waits for stop() to hand it back.
TEST(WorkQueue, AWorkThatGivesUpEndsTheWorker) {
    std::vector<int> worked;
    Queue q(
        [&worked](Queue::Turn& t) {
            if (t.items().empty()) return Queue::Next::wait;
            const int item = t.items().front();
            if (item < 0) return Queue::Next::give_up;  // left in place
            t.items().pop_front();
            worked.push_back(item);
            return Queue::Next::go_on;
        },
        Queue::kUntilEmpty);
    ASSERT_TRUE(q.add([](Queue::Items& items) { items.insert(items.end(), {1, -1, 2}); }));
    q.wait_idle();
    EXPECT_FALSE(add(q, 3));
    const Queue::Items left = q.stop();
    EXPECT_EQ(worked, (std::vector<int>{1}));
    EXPECT_EQ(std::vector<int>(left.begin(), left.end()), (std::vector<int>{-1, 2}));
}

// An item a turn leaves in place is taken again when news comes (an add or
// the stop) or, with a poll period, when that period passes; never in a loop.
TEST(WorkQueue, AnItemLeftInPlaceWaitsForNewsOrThePoll) {
    for (const auto poll : {0ms, 20ms}) {
        std::atomic<int> turns{0};
        Queue q(
            [&turns](Queue::Turn& t) {
                if (!t.items().empty()) ++turns;
                return Queue::Next::wait;
            },
            Queue::kUntilEmpty, poll);
        ASSERT_TRUE(add(q, 1));
        std::this_thread::sleep_for(300ms);
        if (poll.count() == 0) {
            EXPECT_EQ(turns.load(), 1) << "a turn without news";
            ASSERT_TRUE(add(q, 2));
            for (int i = 0; i < 500 && turns.load() < 2; ++i) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(turns.load(), 2);
            // The stop is news too; the items are then never worked off, and
            // a drain without end waits for the worker's own end: give it one
            // by emptying the queue.
            q.locked([](Queue::Items& items) { items.clear(); });
        } else {
            EXPECT_GE(turns.load(), 3) << "the poll did not come";
            EXPECT_LT(turns.load(), 100) << "turns came in a loop, not with the poll";
            q.locked([](Queue::Items& items) { items.clear(); });
        }
        EXPECT_TRUE(q.stop().empty());
    }
}

}  // namespace
