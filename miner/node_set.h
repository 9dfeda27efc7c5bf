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
//
// A node is known by an id that never changes, so that what a thread keeps
// for a node (its client, what it read from it, the block it sent there)
// stays right when a reload gives the set another list: a node that stays
// keeps its id, a new one gets the next, and one that is left out is still
// known (by name and client) to whoever holds its id. The first list's ids
// are 0, 1, 2... in its order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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

    // A new client of node id, for the calling thread; abort ends its calls.
    std::unique_ptr<NodeClient> client(size_t id, std::function<bool()> abort) const;

    // The id of the node in use.
    size_t current() const { return current_.load(); }
    // Changes with every switch.
    uint64_t generation() const { return generation_.load(); }
    Node node(size_t id) const;
    // How lines name node id.
    std::string name(size_t id) const { return node(id).http; }
    // The ids of the list, the primary first.
    std::vector<size_t> ids() const;
    size_t primary() const;
    // "primary", "backup", or "left out" (by a reload).
    std::string role(size_t id) const;

    // A reload's list: nodes that stay keep their ids and the node in use
    // stays in use while it is in the list; else the new primary takes over.
    // Lines say what changed.
    void replace(std::vector<Node> nodes, int64_t now_ms, std::ostream& lines);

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
    void noted(size_t id, bool answered, int64_t now_ms);
    // With mu_ held.
    size_t id_of(const Node& n);
    std::string name_locked(size_t id) const { return all_[id].http; }

    const NodeClientFactory make_;
    // Every node ever in a list, by id; a deque keeps them in place as it grows.
    std::deque<Node> all_;
    std::vector<size_t> order_;  // the list's ids, the primary first
    std::atomic<size_t> current_{0};
    std::atomic<uint64_t> generation_{0};
    std::atomic<int64_t> failover_ms_{kFailoverMs};
    mutable std::mutex mu_;
    std::deque<Report> reports_;  // by id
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
