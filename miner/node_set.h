// The nodes a miner may use and the one it uses now: the primary (--http,
// --ws) and backups (--backup-http, --backup-ws, in order). This is the only
// place that knows which node is in use; every thread asks it.
//
// The chain reader reports each read of the node in use. When reads have
// gone unanswered for the failover time (kFailoverMs unless set), counted
// from the start of the first unanswered one, the next node takes over.
// While a backup is in use the primary is asked every kPrimaryCheckMs, and
// taken back only when it answers with a chain at least as long as the
// backup's. Every switch bumps the generation, which the submitter follows.
//
// The set also makes the clients every thread reaches a node with: the
// protocol is the factory's business, and no thread holds a URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "node/node_client.h"

class NodeSet {
public:
    struct Node {
        std::string http, ws;
    };
    // Nodes reached through make (by default this chain's HTTP and WebSocket API).
    explicit NodeSet(std::vector<Node> nodes);
    NodeSet(std::vector<Node> nodes, NodeClientFactory make);

    // A new client of node i, for the calling thread; abort ends its calls.
    std::unique_ptr<NodeClient> client(size_t i, std::function<bool()> abort) const;

    size_t current() const { return current_.load(); }
    // Changes with every switch.
    uint64_t generation() const { return generation_.load(); }
    const Node& node(size_t i) const { return nodes_[i]; }
    // How lines name node i.
    const std::string& name(size_t i) const { return nodes_[i].http; }
    size_t size() const { return nodes_.size(); }
    static const char* role(size_t i) { return i == 0 ? "primary" : "backup"; }

    // A chain read of node i that started at started_ms ended at now_ms
    // (monotonic), answered or not. May move to the next node, saying so on lines.
    void note_read(size_t i, bool answered, int64_t started_ms, int64_t now_ms, std::ostream& lines);
    // True (once per kPrimaryCheckMs) when a backup is in use and it is time
    // to ask the primary again.
    bool primary_check_due(int64_t now_ms);
    // The primary answered a check with its height; the node in use is at
    // current_height. Moves back unless the primary is behind.
    void primary_answered(uint64_t primary_height, uint64_t current_height, std::ostream& lines);

    // The primary did not answer a check made at now_ms.
    void primary_unanswered(int64_t now_ms);

    // What is known of node i, for the operator: a primary that never
    // answered must not look like a spare that waits in good health.
    struct Report {
        bool asked = false;           // a read of it has ended, answered or not
        int64_t last_answer_ms = -1;  // monotonic; -1: never answered
        int64_t last_failure_ms = -1; // monotonic; -1: never failed
    };
    Report report(size_t i) const;
    // The last switch from one node to another, and why.
    struct Switch {
        int64_t at_ms = -1;  // monotonic; -1: none yet
        size_t from = 0, to = 0;
        std::string why;
    };
    Switch last_switch() const;

    // How long the node in use may go unanswered before the next takes over
    // (--failover-seconds); may change while the miner runs.
    void set_failover_ms(int64_t ms) { failover_ms_.store(ms); }
    int64_t failover_ms() const { return failover_ms_.load(); }

    static constexpr int64_t kFailoverMs = 10000;
    static constexpr int64_t kPrimaryCheckMs = 30000;

private:
    void switch_to(size_t next, int64_t now_ms, std::string why);
    void noted(size_t i, bool answered, int64_t now_ms);

    const std::vector<Node> nodes_;
    const NodeClientFactory make_;
    std::atomic<size_t> current_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int64_t> failover_ms_{kFailoverMs};
    mutable std::mutex mu_;
    std::vector<Report> reports_;
    Switch last_switch_;
    int64_t first_unanswered_ms_ = -1;  // start of the first unanswered read since the last answer
    int64_t last_primary_check_ms_ = 0;
};

// One thread's clients of a set's nodes, one per node, made on first use
// with the same abort and time-out.
class NodeClients {
public:
    NodeClients(const NodeSet& nodes, std::function<bool()> abort, long timeout_ms);
    NodeClient& of(size_t node);

private:
    const NodeSet& nodes_;
    const std::function<bool()> abort_;
    const long timeout_ms_;
    std::map<size_t, std::unique_ptr<NodeClient>> clients_;
};
