#include "miner/submitter.h"

#include <iostream>

#include "common/background_thread.h"
#include "common/clock.h"

Submitter::Submitter(NodeSet& nodes, ChainView& view, Verdicts* verdicts, const std::atomic<bool>& stop,
                     Backoff backoff)
    : nodes_(nodes), view_(view), verdicts_(verdicts), stop_(stop), backoff_(backoff) {
    thread_ = start_background_thread(&Submitter::run, this);
}

Submitter::~Submitter() {
    quit_ = true;
    cv_.notify_all();
    thread_.join();
    if (ws_) ws_->close();
}

void Submitter::send(OutgoingBlock block) {
    Queued dropped;
    bool overflow = false, say_waiting = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // While the node is down every batch can find a block for the same
        // tip: one of them waiting is all the node could ever take.
        auto same_tip = [&](const OutgoingBlock& b) {
            return b.node == block.node && b.height == block.height && b.prev_hash == block.prev_hash;
        };
        bool waiting = delivering_ && same_tip(*delivering_);
        for (const Queued& q : queue_) waiting = waiting || same_tip(q.block);
        if (waiting) {
            say_waiting = said_waiting_node_ != block.node || said_waiting_height_ != block.height;
            said_waiting_node_ = block.node;
            said_waiting_height_ = block.height;
        } else {
            if (queue_.size() >= kMaxQueued) {
                dropped = std::move(queue_.front());
                queue_.pop_front();
                overflow = true;
            }
            queue_.push_back({std::move(block), steady_ms()});
        }
    }
    if (say_waiting)
        std::cerr << "[submit] a block for height " + std::to_string(block.height) +
                         " waits to be sent; further blocks for that height are dropped\n"
                  << std::flush;
    cv_.notify_all();
    if (overflow) report(dropped.block, false);
}

void Submitter::wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Submitter::report(const OutgoingBlock& b, bool ok) {
    // One write, flushed at once: in a file or a pipe the record of a found
    // block must not wait for the next statistics block.
    std::cout << ("\n[submit] GPU#" + std::to_string(b.gpu_index) + " " + (ok ? "OK" : "FAIL") +
                  " ws=" + (ok ? "1" : "0") + " hash=" + b.output + "\n")
              << std::flush;
}

bool Submitter::stopping_connect_over() {
    if (!stop_.load()) return false;
    int64_t seen = stop_seen_ms_.load();
    if (seen < 0) {
        stop_seen_ms_.compare_exchange_strong(seen, steady_ms());
        seen = stop_seen_ms_.load();
    }
    return steady_ms() - seen > kDrainConnectMs;
}

bool Submitter::connect(bool first) {
    const std::string& url = nodes_.node(ws_node_).ws;
    const uint64_t generation = generation_;
    // A stop leaves a connect at most kDrainConnectMs more, so the blocks
    // found before it still go out; a switch to another node ends it at once.
    ws_ = std::make_unique<WsPlain>(
        [this, generation] { return nodes_.generation() != generation || stopping_connect_over(); });
    const bool ok = ws_->connect_url(url);
    const std::string why = ws_->last_error;
    if (ok) {
        std::cerr << std::string("[ws] ") + (first ? "connected: " : "reconnected: ") + url + "\n" << std::flush;
        backoff_.reset();
        connected_ms_ = steady_ms();
        return true;
    }
    ws_.reset();
    // Cut short by a move to another node: the "[node]" line said why.
    if (nodes_.generation() != generation) return false;
    std::cerr << std::string("[ws] ") + (first ? "connect" : "reconnect") + " failed: " + url + " (" + why + ")\n"
              << std::flush;
    backoff_.failed(steady_ms());
    if (stop_.load()) stopped_connect_failed_ = true;
    return false;
}

void Submitter::follow_node_set() {
    const uint64_t generation = nodes_.generation();
    if (generation == generation_) return;
    // Another node is in use: its connection starts afresh, without the
    // old node's back-off.
    generation_ = generation;
    ws_node_ = nodes_.current();
    if (ws_) ws_->close();
    ws_.reset();
    backoff_.reset();
    if (!nodes_.node(ws_node_).ws.empty()) connect(true);
}

bool Submitter::still_fresh(const OutgoingBlock& b) const {
    const std::shared_ptr<const ChainSnapshot> latest = view_.latest();
    return latest && latest->node == b.node && latest->height == b.height && latest->prev_hash == b.prev_hash;
}

void Submitter::deliver(Queued& q) {
    OutgoingBlock& b = q.block;
    const std::string gpu = "GPU#" + std::to_string(b.gpu_index);
    if (b.node != ws_node_) {
        std::cerr << "[submit] " + gpu + " block checked against another node's tip is not sent\n" << std::flush;
        report(b, false);
        return;
    }
    const std::string& url = nodes_.node(ws_node_).ws;
    // Queued before the connection it goes out on came up: it waited for it.
    bool waited = q.queued_ms < connected_ms_;
    if (!ws_ || ws_->fd.load() < 0) {
        // No URL: the operator chose not to submit (said once at start).
        if (url.empty()) {
            report(b, false);
            return;
        }
        // A URL that can never connect is a setting, not an outage: no
        // waiting. Once stopping, the wait ends and one connect is made.
        if (url.rfind("ws://", 0) == 0) {
            sleep_unless_done(
                backoff_.wait_ms(steady_ms()),
                [&] { return stop_.load() || nodes_.generation() != generation_; }, 100);
            if (nodes_.generation() != generation_) {
                follow_node_set();
                std::cerr << "[submit] " + gpu + " block checked against another node's tip is not sent\n"
                          << std::flush;
                report(b, false);
                return;
            }
        }
        if (stopped_connect_failed_ || !connect(false)) {
            report(b, false);
            return;
        }
        waited = true;
    }
    if (waited) {
        // The chain may have moved on while the block waited: a block for a
        // height it has passed, or one another block already went out for,
        // would only be refused.
        const bool repeat = b.node == sent_node_ && b.height == sent_height_ && b.prev_hash == sent_prev_;
        if (repeat || !still_fresh(b)) {
            std::cerr << "[submit] " + gpu + " block for height " + std::to_string(b.height) + " not sent: " +
                             (repeat ? "another block for that height went out first" : "the chain has moved past it") +
                             " (hash=" + b.output + ")\n"
                      << std::flush;
            return;
        }
    }
    bool ok = ws_->send_frame(1, b.message);
    if (!ok) {
        // The connection looked alive but was not: one reconnect and one resend.
        ws_->close();
        ok = connect(false) && ws_->send_frame(1, b.message);
    }
    report(b, ok);
    if (!ok) return;
    sent_node_ = b.node;
    sent_height_ = b.height;
    sent_prev_ = b.prev_hash;
    if (verdicts_) verdicts_->expect({b.gpu_index, b.counters, b.node, b.height, b.output, steady_ms()});
}

void Submitter::run() {
    generation_ = nodes_.generation();
    ws_node_ = nodes_.current();
    if (!nodes_.node(ws_node_).ws.empty()) connect(true);
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // The stop flag and a node switch cannot notify: look every 100 ms.
        cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return quit_.load() || !queue_.empty(); });
        if (queue_.empty()) {
            if (quit_.load()) return;
            lock.unlock();
            follow_node_set();
            lock.lock();
            continue;
        }
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        delivering_ = &q.block;
        lock.unlock();
        follow_node_set();
        deliver(q);
        lock.lock();
        delivering_ = nullptr;
        busy_ = false;
        cv_.notify_all();
    }
}
