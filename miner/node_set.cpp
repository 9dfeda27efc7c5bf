#include "miner/node_set.h"

NodeSet::NodeSet(std::vector<Node> nodes) : nodes_(std::move(nodes)), last_answer_ms_(nodes_.size(), -1) {}

void NodeSet::note(size_t i, bool answered, int64_t now, std::ostream& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (i != current_.load()) return;  // a read begun before a switch
    if (last_answer_ms_[i] < 0 || answered) last_answer_ms_[i] = now;  // the first read starts the clock
    if (answered || nodes_.size() < 2 || now - last_answer_ms_[i] < kFailoverMs) return;
    const size_t next = (i + 1) % nodes_.size();
    err << "[node] " << nodes_[i].http << " has not answered for " << kFailoverMs / 1000 << " s; every worker moves to "
        << nodes_[next].http << "\n";
    last_answer_ms_[next] = now;  // a fresh node gets the whole grace period
    last_primary_check_ms_ = now;
    current_.store(next);
}

bool NodeSet::primary_check_due(int64_t now) {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_.load() == 0 || now - last_primary_check_ms_ < kPrimaryCheckMs) return false;
    last_primary_check_ms_ = now;
    return true;
}

void NodeSet::primary_is_back(std::ostream& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (current_.load() == 0) return;
    err << "[node] the primary " << nodes_[0].http << " answers again; every worker moves back to it\n";
    last_answer_ms_[0] = -1;
    current_.store(0);
}
