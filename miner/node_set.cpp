/*
 * Keeps every node ever listed under a fixed id, the current list as ids in order_, and the node
 * in use in current_, which is read without the lock. Everything else is guarded by mu_. note_read
 * moves to the next node after a long enough run of unanswered reads. While a backup is in use,
 * primary_check_due paces checks of the primary, and primary_answered or primary_unanswered
 * records the result. switch_to records each move and bumps the generation.
 */
#include "miner/node_set.h"

#include "node/http_ws_client.h"

// The protocol nodes are reached with, unless told otherwise: this chain's
// HTTP and WebSocket API. Another one is another factory.
NodeSet::NodeSet(std::vector<Node> nodes) : NodeSet(std::move(nodes), &HttpWsClient::make) {}

NodeSet::NodeSet(std::vector<Node> nodes, NodeClientFactory make) : make_(std::move(make)) {
    for (Node& n : nodes) order_.push_back(id_of(n));
}

// A node with the same http and ws keeps its id, even when listed twice. Otherwise it is appended
// together with a Report, so all_ and reports_ stay the same length.
size_t NodeSet::id_of(const Node& n) {
    for (size_t id = 0; id < all_.size(); ++id)
        if (all_[id].http == n.http && all_[id].ws == n.ws) return id;
    all_.push_back(n);
    reports_.emplace_back();
    return all_.size() - 1;
}

NodeSet::Node NodeSet::node(size_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    return id < all_.size() ? all_[id] : Node{};
}

std::vector<size_t> NodeSet::ids() const {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
}

size_t NodeSet::primary() const {
    std::lock_guard<std::mutex> lock(mu_);
    // front() needs a non-empty list.
    return order_.front();
}

std::string NodeSet::role(size_t id) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t pos = 0; pos < order_.size(); ++pos)
        if (order_[pos] == id) return pos == 0 ? "primary" : "backup";
    return "left out";
}

std::unique_ptr<NodeClient> NodeSet::client(size_t id, std::function<bool()> abort) const {
    const Node n = node(id);
    return make_(n.http, n.ws, std::move(abort));
}

void NodeSet::replace(std::vector<Node> nodes, int64_t now_ms, std::ostream& lines) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<size_t> order;
    for (const Node& n : nodes) order.push_back(id_of(n));
    // An unchanged list, same ids in the same order, prints nothing and keeps all timing state.
    if (order == order_) return;
    order_ = order;
    lines << "[node] the nodes are now";
    for (size_t id : order_) lines << " " << name_locked(id);
    lines << "\n";
    // The node in use stays if it is anywhere in the new list, even as a backup; only one left out
    // moves everyone to the new primary.
    const size_t in_use = current_.load();
    for (size_t id : order_)
        if (id == in_use) return;
    lines << "[node] " << name_locked(in_use) << " is no longer in the list; every worker moves to "
          << name_locked(order_.front()) << "\n";
    switch_to(order_.front(), now_ms, "a reload left " + name_locked(in_use) + " out");
}

NodeClients::NodeClients(const NodeSet& nodes, std::function<bool()> abort, long timeout_ms)
    : nodes_(nodes), abort_(std::move(abort)), timeout_ms_(timeout_ms) {}

NodeClient& NodeClients::of(size_t node) {
    // A node seen for the first time gets an empty slot, which is filled once, so each node has
    // one client per NodeClients.
    std::unique_ptr<NodeClient>& c = clients_[node];
    if (!c) {
        c = nodes_.client(node, abort_);
        c->set_timeout_ms(timeout_ms_);
    }
    return *c;
}

void NodeSet::switch_to(size_t next, int64_t now_ms, std::string why) {
    first_unanswered_ms_ = -1;  // a fresh node gets the whole grace period
    last_primary_check_ms_ = now_ms;
    last_switch_ = {now_ms, current_.load(), next, std::move(why)};
    current_.store(next);
    generation_.fetch_add(1);
}

void NodeSet::noted(size_t id, bool answered, int64_t now_ms) {
    if (id >= reports_.size()) return;
    Report& r = reports_[id];
    r.asked = true;
    (answered ? r.last_answer_ms : r.last_failure_ms) = now_ms;
}

NodeSet::Report NodeSet::report(size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return i < reports_.size() ? reports_[i] : Report{};
}

NodeSet::Switch NodeSet::last_switch() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_switch_;
}

void NodeSet::primary_unanswered(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    noted(order_.front(), false, now_ms);
}

void NodeSet::note_read(size_t i, bool answered, int64_t started_ms, int64_t now_ms, std::ostream& lines) {
    std::lock_guard<std::mutex> lock(mu_);
    noted(i, answered, now_ms);
    // A late result from a node left behind is recorded in its report but moves nothing.
    if (i != current_.load()) return;  // a read begun before a switch
    if (answered) {
        first_unanswered_ms_ = -1;
        return;
    }
    // Time counts from the start of the first unanswered read: with 10000 ms, reads begun at 0 and
    // failing at 4000 and at 10500 trigger a switch.
    if (first_unanswered_ms_ < 0) first_unanswered_ms_ = started_ms;
    // With a single node there is nowhere to go.
    if (order_.size() < 2 || now_ms - first_unanswered_ms_ < failover_ms_.load()) return;
    size_t pos = 0;
    while (pos < order_.size() && order_[pos] != i) ++pos;
    // The node after i, wrapping to the primary; if i is not in the list, pos ends at the size and
    // the primary is chosen.
    const size_t next = order_[pos + 1 < order_.size() ? pos + 1 : 0];
    const std::string why = "it had not answered for " + std::to_string((now_ms - first_unanswered_ms_) / 1000) + " s";
    lines << "[node] " << name_locked(i) << " has not answered for " << (now_ms - first_unanswered_ms_) / 1000
          << " s; every worker moves to " << name_locked(next) << "\n";
    switch_to(next, now_ms, why);
}

bool NodeSet::primary_check_due(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    // The check's time is kept here and reused by primary_answered.
    if (current_.load() == order_.front() || now_ms - last_primary_check_ms_ < kPrimaryCheckMs) return false;
    last_primary_check_ms_ = now_ms;
    return true;
}

void NodeSet::primary_answered(uint64_t primary_height, uint64_t current_height, std::ostream& lines) {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t primary = order_.front();
    noted(primary, true, last_primary_check_ms_);
    if (current_.load() == primary) return;
    // A primary that came back behind the chain would have every worker
    // mine on an old tip until it caught up.
    if (primary_height < current_height) {
        lines << "[node] the primary " << name_locked(primary) << " answers but is behind (height " << primary_height
              << ", " << name_locked(current_.load()) << " is at " << current_height << "); staying on "
              << name_locked(current_.load()) << "\n";
        return;
    }
    lines << "[node] the primary " << name_locked(primary) << " answers again; every worker moves back to it\n";
    switch_to(primary, last_primary_check_ms_,
              "the primary answered again, at height " + std::to_string(primary_height));
}
