#include "miner/node_set.h"

#include "node/http_ws_client.h"

// The protocol nodes are reached with, unless told otherwise: this chain's
// HTTP and WebSocket API. Another one is another factory.
NodeSet::NodeSet(std::vector<Node> nodes) : NodeSet(std::move(nodes), &HttpWsClient::make) {}

NodeSet::NodeSet(std::vector<Node> nodes, NodeClientFactory make)
    : nodes_(std::move(nodes)), make_(std::move(make)), reports_(nodes_.size()) {}

std::unique_ptr<NodeClient> NodeSet::client(size_t i, std::function<bool()> abort) const {
    return make_(nodes_[i].http, nodes_[i].ws, std::move(abort));
}

NodeClients::NodeClients(const NodeSet& nodes, std::function<bool()> abort, long timeout_ms)
    : nodes_(nodes), abort_(std::move(abort)), timeout_ms_(timeout_ms) {}

NodeClient& NodeClients::of(size_t node) {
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

void NodeSet::noted(size_t i, bool answered, int64_t now_ms) {
    if (i >= reports_.size()) return;
    Report& r = reports_[i];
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
    noted(0, false, now_ms);
}

void NodeSet::note_read(size_t i, bool answered, int64_t started_ms, int64_t now_ms, std::ostream& lines) {
    std::lock_guard<std::mutex> lock(mu_);
    noted(i, answered, now_ms);
    if (i != current_.load()) return;  // a read begun before a switch
    if (answered) {
        first_unanswered_ms_ = -1;
        return;
    }
    if (first_unanswered_ms_ < 0) first_unanswered_ms_ = started_ms;
    if (nodes_.size() < 2 || now_ms - first_unanswered_ms_ < failover_ms_.load()) return;
    const size_t next = (i + 1) % nodes_.size();
    const std::string why = "it had not answered for " + std::to_string((now_ms - first_unanswered_ms_) / 1000) + " s";
    lines << "[node] " << name(i) << " has not answered for " << (now_ms - first_unanswered_ms_) / 1000
          << " s; every worker moves to " << name(next) << "\n";
    switch_to(next, now_ms, why);
}

bool NodeSet::primary_check_due(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_.load() == 0 || now_ms - last_primary_check_ms_ < kPrimaryCheckMs) return false;
    last_primary_check_ms_ = now_ms;
    return true;
}

void NodeSet::primary_answered(uint64_t primary_height, uint64_t current_height, std::ostream& lines) {
    std::lock_guard<std::mutex> lock(mu_);
    noted(0, true, last_primary_check_ms_);
    if (current_.load() == 0) return;
    // A primary that came back behind the chain would have every worker
    // mine on an old tip until it caught up.
    if (primary_height < current_height) {
        lines << "[node] the primary " << name(0) << " answers but is behind (height " << primary_height
              << ", " << name(current_.load()) << " is at " << current_height << "); staying on "
              << name(current_.load()) << "\n";
        return;
    }
    lines << "[node] the primary " << name(0) << " answers again; every worker moves back to it\n";
    switch_to(0, last_primary_check_ms_, "the primary answered again, at height " + std::to_string(primary_height));
}
