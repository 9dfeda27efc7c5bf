// Sends blocks to the node in use over its submission channel, on a thread
// of its own, so hashing never waits on the network. The submitter owns the
// one connection: it connects at start, follows every switch of the node set
// at once (a new node's connection starts without the old one's back-off),
// and keeps every block until its fate is known:
// - a block goes out as soon as there is a connection; one that must wait
//   (the node's socket is down, or not there yet) waits for as long as it is
//   fresh, and the connection is tried again at least every second while one
//   does, whatever the back-off;
// - a block whose round the chain has left (the one freshness rule, against
//   the latest snapshot) is dropped as stale, and one for a place another
//   block already waits for (same node, height, tip and target) as
//   superseded: the node could take only one of them;
// - a block the node takes the connection for and then cuts off, every
//   time (one larger than it takes), is given up as refused after a few sends;
// - at a stop, blocks still waiting get one connect, and a connect or send
//   waits at most kDrainConnectMs after the stop (or after the block was
//   handed over, for one the pipeline checked while the devices stopped);
//   what cannot go then is dropped as stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/work_queue.h"
#include "miner/backoff.h"
#include "miner/block_fates.h"
#include "miner/chain_snapshot.h"
#include "miner/node_set.h"
#include "miner/verdicts.h"

struct OutgoingBlock {
    FoundBlock found;
    // The round it was built on (without its mempool): the node it must go
    // to and the place it takes.
    std::shared_ptr<const ChainSnapshot> round;
    std::string message;  // the block event
};

class Submitter {
public:
    // verdicts, when given, follows up every block sent. stop starts the
    // drain's bounds.
    Submitter(NodeSet& nodes, SnapshotSource& view, Verdicts* verdicts, const std::atomic<bool>& stop,
              Backoff backoff = Backoff());
    // finish(), then the connection is closed.
    ~Submitter();
    Submitter(const Submitter&) = delete;
    Submitter& operator=(const Submitter&) = delete;

    // Never blocks on the network. A block whose place another block waits
    // for is dropped as superseded; when kMaxQueued blocks already
    // wait, the oldest not on its way is dropped as overflow.
    void send(OutgoingBlock block);
    // Returns once no block waits (tests).
    void wait_idle();
    // Gives every block handed so far its fate (within the drain's bounds)
    // and ends the thread. Blocks handed
    // after it are dropped as stopped at once.
    void finish();

    // More blocks than this waiting means the node has been unreachable for
    // a long time.
    static constexpr size_t kMaxQueued = 16;
    // The one connect a stopping miner makes for the blocks it still has.
    static constexpr int kDrainConnectMs = 3000;
    // While a block waits, the connection is tried at least this often.
    static constexpr int64_t kWaitingRetryMs = 1000;
    // A block whose sends the node cut off this often is given up as refused.
    static constexpr int kMaxSendFailures = 4;

    // Whether a block for round's place (node, height, tip and target)
    // waits (said once per place): one found for it now would be dropped as
    // superseded. Lets the pipeline skip rendering it.
    bool supersedes(const ChainSnapshot& round);

private:
    struct Queued {
        OutgoingBlock block;
        // It has been tried (or waited for a connection): when it is dropped,
        // its submission is said to have failed.
        bool attempted = false;
        int64_t handed_ms = 0;
        int send_failures = 0;  // sends cut off with the socket connected
    };
    // The oldest block stays in the queue while it is being sent: a block
    // for its place is superseded, and it counts towards kMaxQueued.
    using Queue = WorkQueue<std::unique_ptr<Queued>>;
    Queue::Next turn(Queue::Turn& turn);
    void follow_node_set();
    bool connect(bool first);
    bool stopping() const;
    // Whether a stopping submitter's waits for the block being delivered
    // are over: kDrainConnectMs after the stop or its hand-over, the later.
    bool drain_over();
    // Drops every waiting block the chain has left. Under the queue's lock.
    void drop_stale(Queue::Items& waiting);
    // Under the queue's lock: whether a block for round's place waits; say
    // is set the first time for a place.
    bool waiting_for(const Queue::Items& waiting, const ChainSnapshot& round, bool& say);
    static void say_waiting_for(uint64_t height);
    // Tries to send the oldest block; false when it must wait.
    bool deliver(Queued& q);
    void sent(Queued& q);

    NodeSet& nodes_;
    SnapshotSource& view_;
    Verdicts* verdicts_;
    const std::atomic<bool>& stop_;
    // The submitter thread's own: the node whose channel it holds, and its client.
    std::unique_ptr<NodeClient> client_;
    uint64_t generation_ = 0;
    Backoff backoff_;
    int64_t last_try_ms_ = INT64_MIN / 2;
    std::atomic<int64_t> stop_seen_ms_{-1};
    std::atomic<int64_t> handed_ms_{0};  // of the block being delivered
    // Once draining, a connect that failed is not made again.
    bool drain_connect_failed_ = false;

    // Under the queue's lock: the front while it is being sent (overflow
    // spares it), and the place a "waits to be sent" line was last written for.
    const Queued* delivering_ = nullptr;
    std::shared_ptr<const ChainSnapshot> said_waiting_;
    Queue queue_;  // last: its worker uses all of the above
};
