#include "miner/submitter.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include "node/background_thread.h"

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Submitter::Submitter(NodeApi& api, int gpu_index, const std::atomic<bool>& stop, size_t node)
    : api_(api), ws_url_(api.ws_url), node_(node), gpu_index_(gpu_index), stop_(stop) {
    thread_ = start_background_thread(&Submitter::run, this);
}

Submitter::~Submitter() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Submitter::use_node(size_t node, const std::string& ws_url) {
    std::lock_guard<std::mutex> lock(mu_);
    switch_pending_ = true;
    pending_node_ = node;
    pending_ws_url_ = ws_url;
}

void Submitter::submit(std::string message, std::string output, uint64_t height, size_t node) {
    Job dropped;
    bool overflow = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.size() >= kMaxQueued) {
            dropped = std::move(queue_.front());
            queue_.pop_front();
            overflow = true;
        }
        queue_.push_back({std::move(message), std::move(output), height, node});
    }
    cv_.notify_all();
    if (overflow) report(dropped, false);
}

void Submitter::wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Submitter::run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;  // quitting with nothing left
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        const bool switched = switch_pending_;
        if (switched) {
            switch_pending_ = false;
            node_ = pending_node_;
            ws_url_ = pending_ws_url_;
        }
        lock.unlock();
        if (switched && api_.ws) {
            api_.ws->close();
            api_.ws.reset();
            backoff_ms_ = 0;
        }
        const bool same_node = job.node == node_;
        if (!same_node)
            std::cerr << "[submit] GPU#" << gpu_index_ << " block checked against another node's tip is not sent\n";
        const bool ok = same_node && deliver(job.message);
        report(job, ok);
        if (ok && verdicts) verdicts->expect(job.height, job.output, steady_ms());
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

void Submitter::report(const Job& job, bool ok) {
    // One write, flushed at once: in a file or a pipe the record of a found
    // block must not wait for the next statistics block.
    std::cout << ("\n[submit] GPU#" + std::to_string(gpu_index_) + " " + (ok ? "OK" : "FAIL") +
                  " ws=" + (ok ? "1" : "0") + " hash=" + job.output + "\n")
              << std::flush;
}

void Submitter::wait_for_backoff() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_.load()) {
        const int64_t left = next_connect_ms_ - steady_ms();
        if (left <= 0) return;
        // The stop flag is set from a signal handler, which cannot notify:
        // look at it every tenth of a second.
        cv_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 100)));
    }
}

bool Submitter::ensure_connected() {
    if (api_.ws && api_.ws->fd.load() >= 0) return true;
    // No URL: the operator chose not to submit (said once at start).
    if (ws_url_.empty()) return false;
    // A URL that can never connect is a setting, not an outage: no waiting.
    const bool can_connect = ws_url_.rfind("ws://", 0) == 0;
    if (can_connect) wait_for_backoff();
    if (api_.ws) api_.ws->close();
    api_.ws = std::make_unique<WsPlain>(api_.stop_flag);
    if (api_.ws->connect_url(ws_url_)) {
        std::cerr << "[ws] reconnected: " << ws_url_ << "\n";
        backoff_ms_ = 0;
        return true;
    }
    std::cerr << "[ws] reconnect failed: " << ws_url_ << " (" << api_.ws->last_error << ")\n";
    api_.ws->close();
    api_.ws.reset();
    if (can_connect) {
        backoff_ms_ = std::clamp<int64_t>(backoff_ms_ * 2, 1000, 30000);
        next_connect_ms_ = steady_ms() + backoff_ms_;
    }
    return false;
}

bool Submitter::deliver(const std::string& message) {
    if (!ensure_connected()) return false;
    if (api_.ws->send_frame(1, message)) return true;
    // The connection looked alive but was not: one reconnect and one resend.
    api_.ws->close();
    return api_.ws->connect_url(ws_url_) && api_.ws->send_frame(1, message);
}
