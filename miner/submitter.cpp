#include "miner/submitter.h"

#include <iostream>

#include "common/clock.h"

Submitter::Submitter(NodeSet& nodes, SnapshotSource& view, Verdicts* verdicts, const std::atomic<bool>& stop,
                     Backoff backoff)
    : nodes_(nodes),
      view_(view),
      verdicts_(verdicts),
      stop_(stop),
      backoff_(backoff),
      // The stop flag and a node switch cannot wake the worker: it looks
      // every 100 ms. Its drain has bounds of its own (drain_over).
      queue_([this](Queue::Turn& t) { return turn(t); }, Queue::kUntilEmpty, std::chrono::milliseconds(100)) {}

Submitter::~Submitter() {
    finish();
    if (client_) client_->close_submit();
}

void Submitter::finish() {
    for (const auto& q : queue_.stop())
        block_dropped(q->block.found, DropReason::stopped, "the miner stopped before it could be sent", true);
}

void Submitter::send(OutgoingBlock block) {
    const ChainSnapshot& round = *block.round;
    std::unique_ptr<Queued> overflow;
    const char* why = nullptr;  // set: block is dropped as superseded
    bool say_waiting = false;
    const bool taken = queue_.add([&](Queue::Items& waiting) {
        if (waiting_for(waiting, round, say_waiting)) {
            why = "another block for its place waits to be sent";
            return;
        }
        if (waiting.size() >= kMaxQueued) {
            for (auto it = waiting.begin(); it != waiting.end(); ++it)
                if (it->get() != delivering_) {
                    overflow = std::move(*it);
                    waiting.erase(it);
                    break;
                }
        }
        auto q = std::make_unique<Queued>();
        q->block = std::move(block);
        q->handed_ms = steady_ms();
        waiting.push_back(std::move(q));
    });
    if (!taken) block_dropped(block.found, DropReason::stopped, "the miner stopped before it could be sent", true);
    if (say_waiting) say_waiting_for(round.height);
    if (why) block_dropped(block.found, DropReason::superseded, why);
    if (overflow)
        block_dropped(overflow->block.found, DropReason::overflow,
                      std::to_string(kMaxQueued) + " blocks waited to be sent", overflow->attempted);
}

bool Submitter::waiting_for(const Queue::Items& waiting, const ChainSnapshot& round, bool& say) {
    for (const auto& q : waiting) {
        if (!same_slot(*q->block.round, round)) continue;
        // While the node is down every batch can find a block for the same
        // place: one of them waiting is all the node could take.
        say = !(said_waiting_ && same_slot(*said_waiting_, round));
        if (say) said_waiting_ = q->block.round;
        return true;
    }
    return false;
}

void Submitter::say_waiting_for(uint64_t height) {
    std::cerr << "[submit] a block for height " + std::to_string(height) +
                     " waits to be sent; further blocks for that height are dropped\n"
              << std::flush;
}

bool Submitter::supersedes(const ChainSnapshot& round) {
    bool say = false;
    const bool waits = queue_.locked([&](const Queue::Items& waiting) { return waiting_for(waiting, round, say); });
    if (say) say_waiting_for(round.height);
    return waits;
}

void Submitter::wait_idle() { queue_.wait_idle(); }

bool Submitter::stopping() const { return stop_.load() || queue_.stopping(); }

bool Submitter::drain_over() {
    if (!stopping()) return false;
    int64_t seen = stop_seen_ms_.load();
    if (seen < 0) {
        stop_seen_ms_.compare_exchange_strong(seen, steady_ms());
        seen = stop_seen_ms_.load();
    }
    // A block handed over after the stop (the pipeline checked it while the
    // devices stopped) gets its own while.
    return steady_ms() - std::max(seen, handed_ms_.load()) > kDrainConnectMs;
}

bool Submitter::connect(bool first) {
    const std::string& url = client_->submit_address();
    std::string why;
    last_try_ms_ = steady_ms();
    if (client_->connect_submit(why)) {
        // The back-off ends with a block that went out, not with a connect
        // (a node may take the connection and drop every frame).
        std::cerr << std::string("[ws] ") + (first ? "connected: " : "reconnected: ") + url + "\n" << std::flush;
        return true;
    }
    // Cut short by a move to another node: the "[node]" line said why.
    if (nodes_.generation() != generation_) return false;
    if (stopping()) drain_connect_failed_ = true;
    // Tried again every second while a block waits; said as often as the
    // back-off allows, so a node that stays down gets no flood.
    if (backoff_.ready(last_try_ms_) || stopping()) {
        // The line names the URL alone, for readers that match it whole; the
        // reason follows on a line of its own.
        std::cerr << std::string("[ws] ") + (first ? "connect" : "reconnect") + " failed: " + url + "\n[ws] reason: " +
                         why + "\n"
                  << std::flush;
        backoff_.failed(last_try_ms_);
    }
    return false;
}

void Submitter::follow_node_set() {
    const uint64_t generation = nodes_.generation();
    if (client_ && generation == generation_) return;
    // Another node is in use: its connection starts afresh, without the
    // old node's back-off. A switch ends a connect or send to the old one.
    generation_ = generation;
    if (client_) client_->close_submit();
    client_ = nodes_.client(nodes_.current(), [this, generation] {
        return nodes_.generation() != generation || drain_over();
    });
    backoff_.reset();
    if (!client_->submit_address().empty()) connect(true);
}

void Submitter::drop_stale(Queue::Items& waiting) {
    const std::shared_ptr<const ChainSnapshot> latest = view_.latest();
    const size_t in_use = nodes_.current();
    for (auto it = waiting.begin(); it != waiting.end();) {
        const ChainSnapshot& round = *(*it)->block.round;
        Freshness f = Freshness::Fresh;
        ChainTip now;
        if (round.node != in_use) {
            f = Freshness::OtherNode;
        } else if (latest && latest->node == round.node && latest->seq >= round.seq) {
            now = tip_of(*latest);
            f = freshness(round, now);
        }
        // A chain that cannot be read now says nothing against a block.
        if (f == Freshness::Fresh) {
            ++it;
            continue;
        }
        block_dropped((*it)->block.found, DropReason::stale, stale_reason(f, round, now, nodes_.name(round.node)),
                      (*it)->attempted);
        it = waiting.erase(it);
    }
}

void Submitter::sent(Queued& q) {
    backoff_.reset();
    block_sent(q.block.found);
    if (verdicts_)
        verdicts_->expect({q.block.found.gpu_index, q.block.found.counters, q.block.round->node,
                           q.block.found.height, q.block.found.hash, steady_ms()});
}

bool Submitter::deliver(Queued& q) {
    if (client_->submit_address().empty()) {
        // No address: the operator chose not to submit (said once at start).
        block_dropped(q.block.found, DropReason::no_ws, "no WebSocket URL to send it to", true);
        return true;
    }
    if (!client_->submit_connected()) {
        q.attempted = true;
        // A waiting block is a reason to try again every second, whatever
        // the back-off says; a stopping submitter makes one more connect at most.
        if (stopping() ? drain_connect_failed_ || drain_over() : steady_ms() - last_try_ms_ < kWaitingRetryMs)
            return false;
        if (!connect(false)) return false;
    }
    if (client_->submit(q.block.message)) {
        sent(q);
        return true;
    }
    // The connection looked alive but was not: one reconnect and one resend.
    q.attempted = true;
    ++q.send_failures;
    if (connect(false)) {
        if (client_->submit(q.block.message)) {
            sent(q);
            return true;
        }
        ++q.send_failures;
    }
    if (stopping()) drain_connect_failed_ = true;
    // A node that ends the connection on this block each time it comes
    // (one larger than it takes, say) would be sent it every second for as
    // long as the chain stays.
    if (q.send_failures >= kMaxSendFailures) {
        block_dropped(q.block.found, DropReason::refused,
                      "the node ended the connection each time it was sent (" + std::to_string(q.send_failures) +
                          " times; " + std::to_string(q.block.message.size()) + " bytes)",
                      true);
        return true;
    }
    return false;
}

Submitter::Queue::Next Submitter::turn(Queue::Turn& t) {
    t.unlocked([this] { follow_node_set(); });
    drop_stale(t.items());
    if (t.items().empty()) return Queue::Next::wait;
    Queued& q = *t.items().front();
    delivering_ = &q;
    handed_ms_ = q.handed_ms;
    bool delivered = false;
    t.unlocked([&] { delivered = deliver(q); });
    delivering_ = nullptr;
    if (delivered) {
        t.items().pop_front();
        // After a block went out the next one goes at once.
        return Queue::Next::go_on;
    }
    // A stopping miner that can send no more leaves the rest to finish().
    if (queue_.stopping() && (drain_connect_failed_ || drain_over())) return Queue::Next::give_up;
    return Queue::Next::wait;
}
