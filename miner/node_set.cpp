#include "miner/node_set.h"

#include "node/http_ws_client.h"

// The protocol nodes are reached with, unless told otherwise: this chain's
// HTTP and WebSocket API. Another one is another factory.
NodeSet::NodeSet(std::vector<Node> nodes) : NodeSet(std::move(nodes), &HttpWsClient::make) {}

NodeSet::NodeSet(std::vector<Node> nodes, NodeClientFactory make) : nodes_(std::move(nodes)), make_(std::move(make)) {}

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

void NodeSet::switch_to(size_t next, int64_t now_ms) {
    first_unanswered_ms_ = -1;  // a fresh node gets the whole grace period
    last_primary_check_ms_ = now_ms;
    current_.store(next);
    generation_.fetch_add(1);
}

void NodeSet::note_read(size_t i, bool answered, int64_t started_ms, int64_t now_ms, std::ostream& lines) {
    std::lock_guard<std::mutex> lock(mu_);
    if (i != current_.load()) return;  // a read begun before a switch
    if (answered) {
        first_unanswered_ms_ = -1;
        return;
    }
    if (first_unanswered_ms_ < 0) first_unanswered_ms_ = started_ms;
    if (nodes_.size() < 2 || now_ms - first_unanswered_ms_ < kFailoverMs) return;
    const size_t next = (i + 1) % nodes_.size();
    lines << "[node] " << name(i) << " has not answered for " << (now_ms - first_unanswered_ms_) / 1000
          << " s; every worker moves to " << name(next) << "\n";
    switch_to(next, now_ms);
}

bool NodeSet::primary_check_due(int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_.load() == 0 || now_ms - last_primary_check_ms_ < kPrimaryCheckMs) return false;
    last_primary_check_ms_ = now_ms;
    return true;
}

void NodeSet::primary_answered(uint64_t primary_height, uint64_t current_height, std::ostream& lines) {
    std::lock_guard<std::mutex> lock(mu_);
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
    switch_to(0, last_primary_check_ms_);
}
