#include "miner/chain_view.h"

#include <chrono>
#include <iostream>
#include <sstream>

#include "node/background_thread.h"

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The tip, the difficulty and the reward: what a freshness check learns.
void copy_tip(const ChainState& from, ChainState& to) {
    to.height = from.height;
    to.prev_hash = from.prev_hash;
    to.tip_unknown = from.tip_unknown;
    to.diff = from.diff;
    to.reward_dev = from.reward_dev;
    to.reward_miner = from.reward_miner;
}

// The chain fields a round builds on, without the reader's own bookkeeping
// (poll times, the mempool filter's memory).
void copy_view(const ChainState& from, ChainState& to) {
    copy_tip(from, to);
    to.watch = from.watch;
    to.node_index = from.node_index;
    to.mempool = from.mempool;
}

}  // namespace

ChainView::ChainView(const std::string& http_url, const std::atomic<bool>& stop, Verdicts* verdicts,
                     NodeSet* nodes)
    : api_(http_url, "", &stop), stop_(stop), verdicts_(verdicts), nodes_(nodes) {
    thread_ = start_background_thread(&ChainView::run, this);
}

ChainView::~ChainView() { thread_.join(); }

void ChainView::read(ChainState& st) {
    std::lock_guard<std::mutex> lock(mu_);
    copy_view(shared_, st);
}

void ChainView::adopt(const ChainState& st) {
    std::lock_guard<std::mutex> lock(mu_);
    copy_tip(st, shared_);
    adopted_ = true;
    adopted_from_ = st.node_index;
}

void ChainView::wait_for_refresh() {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = refreshes_ + 2;  // the one under way may have started before the call
    refreshed_.wait(lock, [&] { return refreshes_ >= target || stop_.load(); });
}

void ChainView::follow_node_set(ChainState& local) {
    if (!nodes_ || nodes_->current() == local.node_index) return;
    // Another node is in use: nothing read from the old one stands. Until the
    // new node's tip is read no block goes out.
    local.node_index = nodes_->current();
    api_.base_url = nodes_->node(local.node_index).http;
    local.tip_unknown = true;
    local.last_chain_poll = 0;
    local.last_mempool_poll = 0;
}

void ChainView::run() {
    // The reader's own state: reads run without the lock, so a slow node
    // never blocks a round that takes the view.
    ChainState local;
    init_chain_state(api_, local);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // A tip adopted from a freshness check was read after this
            // reader's last poll: the reader goes on from it.
            if (adopted_ && adopted_from_ == local.node_index) copy_tip(shared_, local);
            adopted_ = false;
            copy_view(local, shared_);
            ++refreshes_;
        }
        refreshed_.notify_all();
        // The stop flag is set from a signal handler, which cannot notify:
        // sleep in short steps.
        while (!stop_.load() && steady_ms() - local.last_chain_poll <= kPollMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (stop_.load()) break;
        follow_node_set(local);
        refresh_chain(api_, local, steady_ms());
        if (nodes_) {
            std::ostringstream lines;
            nodes_->note(local.node_index, local.watch.up(), steady_ms(), lines);
            if (nodes_->primary_check_due(steady_ms())) {
                NodeApi primary(nodes_->node(0).http, "", &stop_);
                uint64_t h = 0;
                if (primary.getBlockHeight(h)) nodes_->primary_is_back(lines);
            }
            if (!lines.str().empty()) std::cerr << lines.str() << std::flush;
        }
        if (verdicts_ && verdicts_->pending()) verdicts_->check(api_, steady_ms());
    }
    refreshed_.notify_all();
}
