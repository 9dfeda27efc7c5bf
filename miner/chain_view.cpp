#include "miner/chain_view.h"

#include <iostream>
#include <sstream>

#include "common/background_thread.h"
#include "common/clock.h"
#include "miner/outage.h"

// The reader thread's own state, read without the lock: a slow node never
// blocks a round that takes the latest snapshot.
struct ChainView::Local {
    size_t node = SIZE_MAX;
    uint64_t height = 0;
    std::string prev_hash;
    bool tip_known = false;
    Outage tip_outage;
    std::string diff;
    bool diff_read = false;  // no block is built on a difficulty never read
    Outage diff_outage;
    std::shared_ptr<const TxList> mempool = empty_tx_list();
    bool mempool_tried = false;  // no block goes out before the mempool was asked for
    std::string mempool_digest;
    Outage mempool_outage;
    int64_t last_mempool_ms = 0;
    int64_t read_started_ms = 0;  // of this poll, which begins with the height read
    NodeWatch watch;  // also whether the node has answered a height read
    MempoolFilter filter;
};

ChainView::ChainView(NodeSet& nodes, const std::atomic<bool>& stop, Options options)
    : nodes_(nodes),
      stop_(stop),
      options_(std::move(options)),
      clients_(nodes_, [this] { return on_read_waiting(), stop_.load(); }, options_.read_timeout_ms),
      local_(std::make_unique<Local>()) {
    thread_ = start_background_thread(&ChainView::run, this);
}

ChainView::~ChainView() { thread_.join(); }

std::shared_ptr<const ChainSnapshot> ChainView::latest() const {
    std::lock_guard<std::mutex> lock(mu_);
    return latest_;
}

uint64_t ChainView::seq() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seq_;
}

std::shared_ptr<const ChainSnapshot> ChainView::wait_newer(uint64_t seq, int64_t timeout_ms) const {
    const int64_t deadline = steady_ms() + timeout_ms;
    std::unique_lock<std::mutex> lock(mu_);
    // The stop flag is set from a signal handler, which cannot notify.
    for (int64_t left; seq_ == seq && !stop_.load() && (left = deadline - steady_ms()) > 0;)
        changed_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 100)));
    return latest_;
}

void ChainView::wait_for_refresh() const {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t target = refreshes_ + 2;  // the one under way may have started before the call
    while (refreshes_ < target && !stop_.load()) changed_.wait_for(lock, std::chrono::milliseconds(100));
}

std::string ChainView::target_for(const std::string& diff) const {
    return options_.diff_override ? *options_.diff_override : diff;
}

void ChainView::publish(std::shared_ptr<const ChainSnapshot> snapshot) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        publish_locked(std::move(snapshot));
    }
    changed_.notify_all();
}

void ChainView::publish_locked(std::shared_ptr<const ChainSnapshot> snapshot) {
    if (snapshot) {
        auto s = std::make_shared<ChainSnapshot>(*snapshot);
        s->seq = seq_ + 1;
        snapshot = std::move(s);
    }
    latest_ = std::move(snapshot);
    ++seq_;
}

void ChainView::adopt(const ChainSnapshot& base, const ChainTip& now) {
    // A tip that could not be read says nothing the reader will not find
    // out itself: one slow read must not stop every device.
    if (nodes_.current() != base.node || now.node != base.node || !now.tip_known) return;
    auto s = std::make_shared<ChainSnapshot>(base);
    s->height = now.height;
    s->prev_hash = now.prev_hash;
    s->diff = now.diff;
    s->target = target_for(now.diff);
    s->reward = reward_split(now.height);
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The view moved on since the round (the reader, or another check,
        // published): what was read for this round may be older than that.
        if (latest_ && latest_->seq > base.seq) return;
        // Newer than anything the reader's refresh under way may have read.
        last_adopt_ms_ = steady_ms();
        if (latest_ && same_work(*latest_, *s)) return;
        publish_locked(std::move(s));
    }
    changed_.notify_all();
}

void ChainView::refresh() {
    Local& l = *local_;
    std::ostringstream lines;
    read_node(lines);
    if (!lines.str().empty()) std::cerr << lines.str() << std::flush;
    const size_t node = l.node;
    std::shared_ptr<ChainSnapshot> s;
    if (l.watch.answered() && l.tip_known && l.diff_read && l.mempool_tried && nodes_.current() == node) {
        s = std::make_shared<ChainSnapshot>();
        s->node = node;
        s->height = l.height;
        s->prev_hash = l.prev_hash;
        s->diff = l.diff;
        s->target = target_for(l.diff);
        s->mempool = l.mempool;
        s->reward = reward_split(l.height);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++refreshes_;
        // A freshness check read the node after this refresh began: what it
        // published is newer than what was read here.
        const bool outdated = s && last_adopt_ms_ >= l.read_started_ms;
        const bool same = s ? latest_ && same_work(*latest_, *s) : !latest_;
        if (outdated || same) {
            changed_.notify_all();
            return;
        }
    }
    publish(std::move(s));
}

// Each read tells the node set whether the node answers, counted from the
// moment the read began: a node that hangs fails over 10 s after its first
// unanswered read, not after every read has timed out. A read cut short by
// our own stop says nothing about the node. False also after a move: the
// rest of this node's reads are not made.
bool ChainView::noted_read(size_t node, std::ostream& lines, const std::function<bool()>& read) {
    const int64_t started = steady_ms();
    const bool ok = read();
    if (stop_.load()) return false;
    nodes_.note_read(node, ok, started, steady_ms(), lines);
    return ok && nodes_.current() == node;
}

void ChainView::on_read_waiting() {
    if (!height_read_waiting_) return;
    std::ostringstream lines;
    local_->watch.note_waiting(clients_.of(local_->node).name(), local_->read_started_ms, steady_ms(), lines);
    up_.store(local_->watch.up());
    if (!lines.str().empty()) std::cerr << lines.str() << std::flush;
}

void ChainView::read_node(std::ostream& lines) {
    Local& l = *local_;
    const size_t node = nodes_.current();
    if (node != l.node) {
        // Another node is in use: nothing read from the old one stands.
        MempoolFilter filter = std::move(l.filter);
        l = Local();
        l.filter = std::move(filter);
        l.node = node;
    }
    NodeClient& client = clients_.of(node);
    l.read_started_ms = steady_ms();
    // A node that does not answer its height will not answer the rest: the
    // poll ends there, so an outage is seen at once and not after every
    // other read has timed out too.
    if (!read_height_and_tip(client, lines)) return;
    std::string d, why;
    if (noted_read(node, lines, [&] { return read_difficulty(client, d, why); })) {
        l.diff = std::move(d);
        l.diff_read = true;
    }
    if (stop_.load()) return;
    follow_diff(client.name(), why, lines);
    if (nodes_.current() != node) return;
    read_mempool(client, lines);
    probe_primary(lines);
}

// False when the rest of this poll's reads are not to be made (the height
// read failed, a stop, or another node in use).
bool ChainView::read_height_and_tip(NodeClient& client, std::ostream& lines) {
    Local& l = *local_;
    const std::string& url = client.name();
    uint64_t h = 0;
    height_read_waiting_ = true;
    const bool height_ok = noted_read(l.node, lines, [&] { return client.height(h); });
    height_read_waiting_ = false;
    if (stop_.load()) return false;
    // A read that moved every worker to another node says nothing more
    // about this one: its outage was said with the move.
    if (nodes_.current() != l.node) return false;
    l.watch.note(height_ok, url, client.last_error(), l.read_started_ms, steady_ms(), lines);
    up_.store(l.watch.up());
    if (!height_ok) return false;
    // Read at every poll, not only when the height moves: a node that
    // switches to another block at the same height would otherwise have
    // every later block refused.
    const bool new_height = h != l.height;
    l.height = h;
    std::string hash, why;
    TipRead tip = TipRead::NoHash;
    if (h > 0) noted_read(l.node, lines, [&] { return (tip = read_tip(client, h, hash, why)) != TipRead::Failed; });
    if (stop_.load()) return false;
    // A tip without a hash (or no tip, at height 0) leaves prev_hash as
    // it was, and so does a failed read at a height whose tip is known.
    if (tip == TipRead::Hash) l.prev_hash = hash;
    if (new_height || !l.tip_known || tip != TipRead::Failed) {
        l.tip_known = tip != TipRead::Failed;
        follow_tip(url, why, lines);
    }
    return nodes_.current() == l.node;
}

void ChainView::read_mempool(NodeClient& client, std::ostream& lines) {
    Local& l = *local_;
    const int64_t now = steady_ms();
    if (!l.watch.answered() || (l.mempool_tried && now - l.last_mempool_ms <= options_.mempool_ms)) return;
    // Nothing is handed on when the read fails or the reply is the last one
    // again: the last mempool stays.
    MempoolFilter::Pass pass(l.filter, lines);
    bool read = false;
    noted_read(l.node, lines, [&] {
        read = client.mempool(pass, &l.mempool_digest);
        return client.last_error().empty();
    });
    if (read) l.mempool = pass.finish();
    l.mempool_tried = true;
    l.last_mempool_ms = now;
    // A node that does not answer at all is the node watch's to report.
    if (!stop_.load() && (client.last_error().empty() || client.last_failure_answered())) follow_mempool(client, lines);
}

// A node that answers with a mempool the miner cannot use (too large, not
// JSON, an error status) is still mined on: blocks carry the last mempool
// read. The operator is told why, since those transactions grow stale.
void ChainView::follow_mempool(const NodeClient& client, std::ostream& lines) {
    Local& l = *local_;
    switch (l.mempool_outage.note(client.last_error().empty(), steady_ms(), options_.tip_report_ms)) {
        case Outage::Say::Back: lines << "[mempool] " << client.name() << " serves a usable mempool again\n"; break;
        case Outage::Say::Gone:
            lines << "[mempool] " << client.name() << " serves no usable mempool: " << client.last_error()
                  << " (blocks carry the last one read: " << l.mempool->count << " transactions)\n";
            break;
        case Outage::Say::Nothing: break;
    }
}

void ChainView::probe_primary(std::ostream& lines) {
    const Local& l = *local_;
    if (!nodes_.primary_check_due(steady_ms()) || nodes_.current() != l.node) return;
    // Short: a primary that still hangs must not hold the view of the node in use.
    const size_t primary = nodes_.primary();
    if (!primary_probe_ || primary_probe_node_ != primary) {
        primary_probe_ = nodes_.client(primary, [this] { return stop_.load(); });
        primary_probe_->set_timeout_ms(kPrimaryProbeMs);
        primary_probe_node_ = primary;
    }
    uint64_t primary_height = 0;
    if (primary_probe_->height(primary_height)) nodes_.primary_answered(primary_height, l.height, lines);
    else nodes_.primary_unanswered(steady_ms());
}

void ChainView::follow_tip(const std::string& url, const std::string& why, std::ostream& lines) {
    Local& l = *local_;
    switch (l.tip_outage.note(l.tip_known, steady_ms(), options_.tip_report_ms)) {
        case Outage::Say::Back: lines << "[node] " << url << " serves its tip again; mining\n"; break;
        case Outage::Say::Gone:
            lines << "[node] " << url << " claims height " << l.height << " but its tip, block " << l.height - 1
                  << ", cannot be read: " << why << " (no blocks are built until it can)\n";
            break;
        case Outage::Say::Nothing: break;
    }
}

void ChainView::follow_diff(const std::string& url, const std::string& why, std::ostream& lines) {
    Local& l = *local_;
    switch (l.diff_outage.note(l.diff_read, steady_ms(), options_.tip_report_ms)) {
        case Outage::Say::Back: lines << "[node] " << url << " serves its difficulty again; mining\n"; break;
        case Outage::Say::Gone:
            lines << "[node] " << url << " serves no readable difficulty: " << why
                  << " (no blocks are built until it does)\n";
            break;
        case Outage::Say::Nothing: break;
    }
}

void ChainView::run() {
    while (!stop_.load()) {
        const int64_t started = steady_ms();
        refresh();
        sleep_unless(started + options_.poll_ms - steady_ms(), stop_, 20);
    }
    changed_.notify_all();
}
