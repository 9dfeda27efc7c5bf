#include "miner/block_pipeline.h"

#include <iostream>

#include "chain/block.h"
#include "chain/hex.h"
#include "common/background_thread.h"
#include "common/clock.h"
#include "gpu/pow.h"

BlockPipeline::BlockPipeline(ChainView& view, NodeSet& nodes, Submitter& submitter, const Signer& signer,
                             const std::atomic<bool>& stop)
    : view_(view), nodes_(nodes), submitter_(submitter), signer_(signer), stop_(stop) {
    thread_ = start_background_thread(&BlockPipeline::run, this);
}

BlockPipeline::~BlockPipeline() {
    {
        std::unique_lock<std::mutex> lock(mu_);
        quit_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::milliseconds(kDrainMs), [this] { return queue_.empty() && !busy_; });
    }
    drain_over_ = true;
    cv_.notify_all();
    thread_.join();
}

void BlockPipeline::hand(HitBatch batch) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (queue_.size() >= kMaxQueued) queue_.pop_front();
        queue_.push_back(std::move(batch));
    }
    cv_.notify_all();
}

void BlockPipeline::wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

NodeApi& BlockPipeline::client(size_t node) {
    auto& c = clients_[node];
    if (!c) {
        c = std::make_unique<NodeApi>(nodes_.node(node).http, &drain_over_);
        c->timeout_ms = kFreshnessTimeoutMs;
    }
    return *c;
}

void BlockPipeline::run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;  // quitting with nothing left
        HitBatch batch = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        process(batch);
        lock.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

// Whether the batch's round still builds on the chain of the node in use;
// a newer tip read now also goes to the view.
bool BlockPipeline::fresh(const HitBatch& batch) {
    const RoundTemplate& tmpl = *batch.tmpl;
    const ChainSnapshot& snap = *tmpl.snapshot;
    // A block checked against one node's chain never goes to another.
    if (snap.node != nodes_.current()) {
        // Said once per move: the device may still be finishing rounds of the old node.
        if (said_for_generation_ != nodes_.generation()) {
            said_for_generation_ = nodes_.generation();
            std::cerr << "[block] GPU#" + std::to_string(batch.gpu_index) + " hits on the chain of " +
                             nodes_.node(snap.node).http + ", no longer in use, are dropped\n"
                      << std::flush;
        }
        return false;
    }
    // The view read a newer tip or difficulty from the same node since the
    // round began: stale without asking.
    const std::shared_ptr<const ChainSnapshot> latest = view_.latest();
    if (latest && latest->node == snap.node && latest->seq > snap.seq &&
        (latest->prev_hash != snap.prev_hash || latest->height != snap.height || latest->diff != snap.diff))
        return false;
    // Asked of the node the round was built from; a read that fails keeps
    // the snapshot's value, except when a stopping miner's time is up.
    const TipReading now = read_tip_now(client(snap.node), snap);
    if (drain_over_.load()) return false;
    const RoundFields& fields = tmpl.fields;
    // A tip that could not be read is no tip to build on.
    if (!now.tip_known || now.prev_hash != fields.prev_hash || now.diff != fields.diff) {
        view_.adopt(snap, now);
        return false;
    }
    return true;
}

// A card that computes wrong hashes (overclocked, failing) would waste its
// blocks: a GPU's hit is confirmed on the processor first.
bool BlockPipeline::confirmed_on_cpu(const HitBatch& batch, const Hit& hit, const std::string& text) {
    if (!batch.from_gpu) return true;
    const std::string expected = zembrel::gpu::cpu_pow_hash(text);
    if (norm_hex_nopad_lower(expected) == norm_hex_nopad_lower(hit.output)) return true;
    if (batch.counters) batch.counters->cpu_check_failures.fetch_add(1);
    std::cerr << "\n[gpu] error: GPU#" + std::to_string(batch.gpu_index) + " result failed CPU verification (device " +
                     hit.output + ", CPU " + expected + ")\n"
              << std::flush;
    return false;
}

void BlockPipeline::process(const HitBatch& batch) {
    if (!fresh(batch)) return;
    const RoundTemplate& tmpl = *batch.tmpl;
    const ChainSnapshot& snap = *tmpl.snapshot;
    for (const Hit& hit : batch.hits) {
        // The text and the message are each as long as the mempool's text:
        // the one is let go of before the other is made.
        std::string signature;
        {
            const std::string text = tmpl.text.text(hit.nonces);
            if (!confirmed_on_cpu(batch, hit, text)) continue;
            signature = sign_text(signer_, text);
        }
        OutgoingBlock block;
        block.gpu_index = batch.gpu_index;
        block.counters = batch.counters;
        block.node = snap.node;
        block.height = snap.height;
        block.prev_hash = snap.prev_hash;
        block.output = hit.output;
        block.message = tmpl.text.document(hit.nonces, signature, norm_hex_nopad_lower(hit.output),
                                           "{\"event\":\"block\",\"data\":", "}");
        submitter_.send(std::move(block));
        sleep_unless(kPauseMs, stop_, 10);
        return;
    }
}
