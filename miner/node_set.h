// The nodes a miner may use: the primary (--http/--ws) and backups
// (--backup-http/--backup-ws, in order). Every worker follows the one node
// in use: when it has not answered a chain read for kFailoverMs the next
// takes over, and while a backup is in use the primary is asked every
// kPrimaryCheckMs whether it is back. Shared by all workers' threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class NodeSet {
public:
    struct Node {
        std::string http, ws;
    };
    explicit NodeSet(std::vector<Node> nodes);

    size_t current() const { return current_.load(); }
    const Node& node(size_t i) const { return nodes_[i]; }
    size_t size() const { return nodes_.size(); }

    // The outcome of a chain read from node i at now_ms; may move every
    // worker to the next node, saying so on err.
    void note(size_t i, bool answered, int64_t now_ms, std::ostream& err);
    // True (once per kPrimaryCheckMs) when a backup is in use and it is time
    // to ask the primary again.
    bool primary_check_due(int64_t now_ms);
    // The primary answered: every worker goes back to it.
    void primary_is_back(std::ostream& err);

    static constexpr int64_t kFailoverMs = 10000;
    static constexpr int64_t kPrimaryCheckMs = 30000;

private:
    const std::vector<Node> nodes_;
    std::atomic<size_t> current_{0};
    std::mutex mu_;
    std::vector<int64_t> last_answer_ms_;  // -1 before the first read
    int64_t last_primary_check_ms_ = 0;
};
