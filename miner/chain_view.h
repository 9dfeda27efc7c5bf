// The miner's one view of the chain, kept by a thread of its own: it reads
// the node in use (height, tip and difficulty every 300 ms, the mempool every
// 2 s) and publishes a new immutable snapshot, with the next sequence number,
// whenever something a block depends on changes. Rounds take the latest
// snapshot and never wait for the node, so a slow or silent node costs no
// hashes. A stop ends a read under way within about a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "miner/chain_snapshot.h"
#include "miner/mempool.h"
#include "miner/node_set.h"
#include "miner/node_watch.h"

class ChainView : public SnapshotSource {
public:
    struct Options {
        // Mine against this target instead of the node's difficulty (testing:
        // such blocks are sent only when it equals the node's).
        std::optional<std::string> diff_override;
        int64_t poll_ms = 300;
        int64_t mempool_ms = 2000;
        // Bound on each read; a node that takes longer has not answered.
        long read_timeout_ms = 10000;
        // A tip, or a first difficulty, that stays unreadable this long is reported.
        int64_t tip_report_ms = 3000;
    };

    // Starts reading the node in use at once.
    ChainView(NodeSet& nodes, const std::atomic<bool>& stop, Options options);
    ~ChainView();
    ChainView(const ChainView&) = delete;
    ChainView& operator=(const ChainView&) = delete;

    // The latest snapshot, or null while there is nothing to mine on: the
    // node in use has not answered yet, or the tip of its chain or its
    // difficulty cannot be read.
    std::shared_ptr<const ChainSnapshot> latest() const override;
    // Waits up to timeout_ms for a publication after seq (the stop flag is
    // looked at every 100 ms) and returns the latest snapshot.
    std::shared_ptr<const ChainSnapshot> wait_newer(uint64_t seq, int64_t timeout_ms) const override;
    // The sequence number of the latest publication (a null one included).
    uint64_t seq() const override;
    // Publishes at once what a freshness check of a block built on base read
    // from base's node, when it is still the node in use, its tip was read,
    // and nothing newer than base has been published since.
    void adopt(const ChainSnapshot& base, const ChainTip& now) override;
    // Whether the node in use answers chain reads.
    bool node_up() const { return up_.load(); }
    // Returns after the next complete refresh (tests).
    void wait_for_refresh() const;

private:
    struct Local;
    void run();
    void refresh();
    // One round of reads of the node in use; stops early when a read gets
    // no answer or the node set moves to another node.
    void read_node(std::ostream& lines);
    bool noted_read(size_t node, std::ostream& lines, const std::function<bool()>& read);
    // Asked while a read waits for its answer.
    void on_read_waiting();
    bool read_height_and_tip(NodeClient& node, std::ostream& lines);
    void read_mempool(NodeClient& node, std::ostream& lines);
    void follow_mempool(const NodeClient& node, std::ostream& lines);
    void probe_primary(std::ostream& lines);
    void follow_tip(const std::string& url, const std::string& why, std::ostream& lines);
    void follow_diff(const std::string& url, const std::string& why, std::ostream& lines);
    void publish(std::shared_ptr<const ChainSnapshot> snapshot);
    void publish_locked(std::shared_ptr<const ChainSnapshot> snapshot);
    std::string target_for(const std::string& diff) const;

    NodeSet& nodes_;
    const std::atomic<bool>& stop_;
    const Options options_;
    // The reader thread's own: its clients, the read under way, what it knows.
    NodeClients clients_;
    std::unique_ptr<NodeClient> primary_probe_;
    size_t primary_probe_node_ = 0;
    static constexpr long kPrimaryProbeMs = 2000;
    bool height_read_waiting_ = false;  // the poll's height read is under way
    std::unique_ptr<Local> local_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const ChainSnapshot> latest_;
    uint64_t seq_ = 0;
    uint64_t refreshes_ = 0;
    int64_t last_adopt_ms_ = -1;
    std::atomic<bool> up_{false};
    std::thread thread_;
};
