#include "miner/chain_view.h"

#include <iostream>
#include <sstream>

#include "chain/hex.h"
#include "common/background_thread.h"
#include "common/clock.h"
#include "miner/outage.h"

namespace {

enum class TipRead { Failed, NoHash, Hash };

// A block hash is 64 hex digits; a longer text would be copied into every
// candidate and hashed with each one.
constexpr size_t kMaxTipHashBytes = 128;

// Reads block height - 1, the tip. A failed request and a reply of an
// unexpected shape (not an object, a hash that is not a string or is too
// long) all count as Failed, with why set; an object without a hash is
// NoHash; otherwise hash is set.
TipRead read_tip(NodeApi& api, uint64_t height, std::string& hash, std::string& why) {
    nlohmann::json tip;
    if (!api.getBlock(height - 1, tip)) {
        why = api.last_error();
        return TipRead::Failed;
    }
    if (!tip.is_object()) {
        why = "the block is not a JSON object";
        return TipRead::Failed;
    }
    const auto it = tip.find("hash");
    if (it == tip.end()) return TipRead::NoHash;
    if (!it->is_string()) {
        why = "its hash is not a string";
        return TipRead::Failed;
    }
    if (it->get_ref<const std::string&>().size() > kMaxTipHashBytes) {
        why = "its hash is " + std::to_string(it->get_ref<const std::string&>().size()) + " bytes long";
        return TipRead::Failed;
    }
    hash = it->get<std::string>();
    return TipRead::Hash;
}

// The node's difficulty, normalised. A target is a 256-bit number: anything
// but up to 64 hex digits (an error page, a JSON number, megabytes of text)
// is no difficulty, and mining on it would only make blocks the node refuses.
bool read_diff(NodeApi& api, std::string& diff, std::string& why) {
    std::string text;
    if (!api.getDiff(text)) {
        why = api.last_error();
        return false;
    }
    // Leading zeros are allowed, within reason.
    std::string norm = text.size() <= 1024 ? norm_hex_nopad_lower(text) : std::string();
    const bool hex = !norm.empty() && norm.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hex || norm.size() > 64) {
        why = text.size() > 1024 || norm.size() > 64 ? "its difficulty is longer than 64 hex digits"
                                                      : "its difficulty is not hex text";
        return false;
    }
    diff = std::move(norm);
    return true;
}

}  // namespace

TipReading read_tip_now(NodeApi& api, const ChainSnapshot& base) {
    TipReading r;
    r.height = base.height;
    r.prev_hash = base.prev_hash;
    r.diff = base.diff;
    uint64_t h = 0;
    if (api.getBlockHeight(h)) {
        r.height = h;
        // The tip is read even at the same height: the node may have
        // switched to another block there.
        std::string hash, why;
        const TipRead tip = h == 0 ? TipRead::NoHash : read_tip(api, h, hash, why);
        // At a new height, a tip that cannot be read is no tip to build on;
        // at the same height the snapshot's tip stands.
        if (h != base.height) r.tip_known = tip != TipRead::Failed;
        if (tip == TipRead::Hash) r.prev_hash = hash;
    }
    std::string d, why;
    if (read_diff(api, d, why)) r.diff = d;
    return r;
}

// The reader thread's own state, read without the lock: a slow node never
// blocks a round that takes the latest snapshot.
struct ChainView::Local {
    size_t node = SIZE_MAX;
    bool answered = false;       // the node has answered a height read
    uint64_t height = 0;
    std::string prev_hash;
    bool tip_known = false;
    Outage tip_outage;
    std::string diff;
    bool diff_read = false;      // no block is built on a difficulty never read
    Outage diff_outage;
    std::shared_ptr<const TxList> mempool = empty_tx_list();
    bool mempool_tried = false;  // no block goes out before the mempool was asked for
    std::string mempool_digest;
    Outage mempool_outage;
    int64_t last_mempool_ms = 0;
    int64_t read_started_ms = 0;
    NodeWatch watch;
    MempoolFilter filter;
};

ChainView::ChainView(NodeSet& nodes, const std::atomic<bool>& stop, Options options)
    : nodes_(nodes), stop_(stop), options_(std::move(options)) {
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
        if (snapshot) {
            auto s = std::make_shared<ChainSnapshot>(*snapshot);
            s->seq = seq_ + 1;
            snapshot = std::move(s);
        }
        latest_ = std::move(snapshot);
        ++seq_;
    }
    changed_.notify_all();
}

void ChainView::adopt(const ChainSnapshot& base, const TipReading& r) {
    if (nodes_.current() != base.node) return;
    auto s = std::make_shared<ChainSnapshot>(base);
    s->height = r.height;
    s->prev_hash = r.prev_hash;
    s->diff = r.diff;
    s->target = target_for(r.diff);
    s->reward = reward_split(r.height);
    {
        std::lock_guard<std::mutex> lock(mu_);
        last_adopt_ms_ = steady_ms();
        // Another freshness check got there first, or the reader did.
        if (latest_ && same_work(*latest_, *s)) return;
    }
    publish(r.tip_known ? std::shared_ptr<const ChainSnapshot>(std::move(s)) : nullptr);
}

NodeApi& ChainView::client(size_t node) {
    auto& c = clients_[node];
    if (!c) {
        c = std::make_unique<NodeApi>(nodes_.node(node).http, &stop_);
        c->timeout_ms = options_.read_timeout_ms;
    }
    return *c;
}

void ChainView::refresh(Local& l) {
    std::ostringstream lines;
    read_node(l, lines);
    if (!lines.str().empty()) std::cerr << lines.str() << std::flush;
    const size_t node = l.node;
    std::shared_ptr<ChainSnapshot> s;
    if (l.answered && l.tip_known && l.diff_read && l.mempool_tried && nodes_.current() == node) {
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

void ChainView::read_node(Local& l, std::ostream& lines) {
    const size_t node = nodes_.current();
    if (node != l.node) {
        // Another node is in use: nothing read from the old one stands.
        MempoolFilter filter = std::move(l.filter);
        l = Local();
        l.filter = std::move(filter);
        l.node = node;
    }
    NodeApi& api = client(node);
    l.read_started_ms = steady_ms();
    if (!read_height_and_tip(l, api, lines)) return;
    std::string d, why;
    if (noted_read(node, lines, [&] { return read_diff(api, d, why); })) {
        l.diff = std::move(d);
        l.diff_read = true;
    }
    if (stop_.load()) return;
    if (l.answered) follow_diff(l, api.base_url(), why, lines);
    if (nodes_.current() != node) return;
    read_mempool(l, api, lines);
    probe_primary(l, lines);
}

// False when the rest of this poll's reads are not to be made (a stop, or
// another node in use).
bool ChainView::read_height_and_tip(Local& l, NodeApi& api, std::ostream& lines) {
    const std::string& url = api.base_url();
    uint64_t h = 0;
    const bool height_ok = noted_read(l.node, lines, [&] { return api.getBlockHeight(h); });
    if (stop_.load()) return false;
    l.watch.note(height_ok, url, api.last_error(), steady_ms(), lines);
    up_.store(l.watch.up());
    if (nodes_.current() != l.node) return false;
    if (height_ok) {
        l.answered = true;
        // Read at every poll, not only when the height moves: a node that
        // switches to another block at the same height would otherwise have
        // every later block refused.
        const bool new_height = h != l.height;
        l.height = h;
        std::string hash, why;
        TipRead tip = TipRead::NoHash;
        if (h > 0) noted_read(l.node, lines, [&] { return (tip = read_tip(api, h, hash, why)) != TipRead::Failed; });
        if (stop_.load()) return false;
        // A tip without a hash (or no tip, at height 0) leaves prev_hash as
        // it was, and so does a failed read at a height whose tip is known.
        if (tip == TipRead::Hash) l.prev_hash = hash;
        if (new_height || !l.tip_known || tip != TipRead::Failed) {
            l.tip_known = tip != TipRead::Failed;
            follow_tip(l, url, why, lines);
        }
    }
    return nodes_.current() == l.node;
}

void ChainView::read_mempool(Local& l, NodeApi& api, std::ostream& lines) {
    const int64_t now = steady_ms();
    if (!l.answered || (l.mempool_tried && now - l.last_mempool_ms <= options_.mempool_ms)) return;
    // Nothing is handed on when the read fails or the reply is the last one
    // again: the last mempool stays.
    MempoolFilter::Pass pass(l.filter, lines);
    bool read = false;
    noted_read(l.node, lines, [&] {
        read = api.getMempool(pass, &l.mempool_digest);
        return api.last_error().empty();
    });
    if (read) l.mempool = pass.finish();
    l.mempool_tried = true;
    l.last_mempool_ms = now;
    // A node that does not answer at all is the node watch's to report.
    if (!stop_.load() && (api.last_error().empty() || api.last_failure_answered())) follow_mempool(l, api, lines);
}

// A node that answers with a mempool the miner cannot use (too large, not
// JSON, an error status) is still mined on: blocks carry the last mempool
// read. The operator is told why, since those transactions grow stale.
void ChainView::follow_mempool(Local& l, const NodeApi& api, std::ostream& lines) {
    switch (l.mempool_outage.note(api.last_error().empty(), steady_ms(), options_.tip_report_ms)) {
        case Outage::Say::Back: lines << "[mempool] " << api.base_url() << " serves a usable mempool again\n"; break;
        case Outage::Say::Gone:
            lines << "[mempool] " << api.base_url() << " serves no usable mempool: " << api.last_error()
                  << " (blocks carry the last one read: " << l.mempool->count << " transactions)\n";
            break;
        case Outage::Say::Nothing: break;
    }
}

void ChainView::probe_primary(const Local& l, std::ostream& lines) {
    if (!nodes_.primary_check_due(steady_ms()) || nodes_.current() != l.node) return;
    // Short: a primary that still hangs must not hold the view of the node in use.
    if (!primary_probe_) {
        primary_probe_ = std::make_unique<NodeApi>(nodes_.node(0).http, &stop_);
        primary_probe_->timeout_ms = kPrimaryProbeMs;
    }
    uint64_t primary_height = 0;
    if (primary_probe_->getBlockHeight(primary_height)) nodes_.primary_answered(primary_height, l.height, lines);
}

void ChainView::follow_tip(Local& l, const std::string& url, const std::string& why, std::ostream& lines) {
    switch (l.tip_outage.note(l.tip_known, steady_ms(), options_.tip_report_ms)) {
        case Outage::Say::Back: lines << "[node] " << url << " serves its tip again; mining\n"; break;
        case Outage::Say::Gone:
            lines << "[node] " << url << " claims height " << l.height << " but its tip, block " << l.height - 1
                  << ", cannot be read: " << why << " (no blocks are built until it can)\n";
            break;
        case Outage::Say::Nothing: break;
    }
}

void ChainView::follow_diff(Local& l, const std::string& url, const std::string& why, std::ostream& lines) {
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
    Local local;
    while (!stop_.load()) {
        const int64_t started = steady_ms();
        refresh(local);
        sleep_unless(started + options_.poll_ms - steady_ms(), stop_, 20);
    }
    changed_.notify_all();
}
