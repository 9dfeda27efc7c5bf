#include "miner/block_pipeline.h"

#include <iostream>

#include "chain/block.h"
#include "chain/hex.h"
#include "common/clock.h"
#include "gpu/hashing/reference_hash.h"

BlockPipeline::BlockPipeline(SnapshotSource& view, NodeSet& nodes, Submitter& submitter, const Signer& signer,
                             const std::atomic<bool>& stop)
    : view_(view),
      nodes_(nodes),
      submitter_(submitter),
      signer_(signer),
      stop_(stop),
      // Reads still under way when the drain is over are cut short: their
      // blocks, and those not begun, are the stop's.
      clients_(nodes, [this] { return queue_.cut(); }, kFreshnessTimeoutMs),
      queue_([this](Queue::Turn& t) { return turn(t); }, std::chrono::milliseconds(kDrainMs)) {}

BlockPipeline::~BlockPipeline() { finish(); }

void BlockPipeline::finish() {
    for (const HitBatch& b : queue_.stop()) drop_all(b, DropReason::stopped, "the miner stopped before it was checked");
}

FoundBlock BlockPipeline::found(const HitBatch& batch, const Hit& hit) {
    return {batch.gpu_index, batch.counters, batch.tmpl->snapshot->height, hit.output};
}

void BlockPipeline::drop_all(const HitBatch& batch, DropReason reason, const std::string& why) {
    for (const Hit& hit : batch.hits) block_dropped(found(batch, hit), reason, why);
}

void BlockPipeline::hand(HitBatch batch) {
    blocks_found(batch.counters, batch.hits.size());
    HitBatch overflow;
    const bool taken = queue_.add([&](Queue::Items& waiting) {
        if (waiting.size() >= kMaxQueued) {
            overflow = std::move(waiting.front());
            waiting.pop_front();
        }
        waiting.push_back(std::move(batch));
    });
    if (!taken) drop_all(batch, DropReason::stopped, "the miner stopped before it was checked");
    else if (!overflow.hits.empty())
        drop_all(overflow, DropReason::overflow,
                 std::to_string(kMaxQueued) + " batches with hits waited for their freshness check");
}

void BlockPipeline::wait_idle() { queue_.wait_idle(); }

BlockPipeline::Queue::Next BlockPipeline::turn(Queue::Turn& t) {
    if (t.items().empty()) return Queue::Next::wait;
    const HitBatch batch = std::move(t.items().front());
    t.items().pop_front();
    t.unlocked([&] { process(batch); });
    return Queue::Next::go_on;
}

ChainTip BlockPipeline::chain_now(const ChainSnapshot& round) {
    // A block checked against one node's chain never goes to another.
    const size_t in_use = nodes_.current();
    if (round.node != in_use) {
        ChainTip other;
        other.node = in_use;
        return other;
    }
    // The view read a newer tip or difficulty from the same node since the
    // round began: that answers it without asking.
    const std::shared_ptr<const ChainSnapshot> latest = view_.latest();
    if (latest && latest->node == round.node && latest->seq > round.seq &&
        (latest->prev_hash != round.prev_hash || latest->height != round.height || latest->diff != round.diff))
        return tip_of(*latest);
    // Asked of the node the round was built from; a read that fails keeps
    // the round's value.
    return read_chain_tip(clients_.of(round.node), round);
}

// A card that computes wrong hashes (overclocked, failing) would waste its
// blocks: a GPU's hit is confirmed on the processor first.
bool BlockPipeline::confirmed_on_cpu(const HitBatch& batch, const Hit& hit) {
    if (!batch.needs_cpu_check) return true;
    const BlockTemplate& text = batch.tmpl->text;
    const std::string expected = zembrel::gpu::cpu_pow_hash(
        text.text_size(hit.nonces), [&](const auto& f) { text.each_text_part(hit.nonces, f); });
    if (norm_hex_nopad_lower(expected) == norm_hex_nopad_lower(hit.output)) return true;
    if (batch.counters) batch.counters->cpu_check_failures.fetch_add(1);
    std::cerr << "\n[gpu] error: GPU#" + std::to_string(batch.gpu_index) + " result failed CPU verification (device " +
                     hit.output + ", CPU " + expected + ")\n"
              << std::flush;
    block_dropped(found(batch, hit), DropReason::cpu_check, "the processor computed " + expected);
    return false;
}

void BlockPipeline::process(const HitBatch& batch) {
    const RoundTemplate& tmpl = *batch.tmpl;
    const ChainSnapshot& round = *tmpl.snapshot;
    const ChainTip now = chain_now(round);
    if (queue_.cut()) {
        drop_all(batch, DropReason::stopped, "the miner stopped during its freshness check");
        return;
    }
    const Freshness f = freshness(round, now);
    if (f != Freshness::Fresh) {
        if (f != Freshness::OtherNode) view_.adopt(round, now);
        drop_all(batch, DropReason::stale, stale_reason(f, round, now, nodes_.name(round.node)));
        return;
    }
    // The first hit the processor confirms is sent; the others of the batch
    // could only take the same place.
    const char* superseded = nullptr;
    bool handed = false;
    for (const Hit& hit : batch.hits) {
        // Rendered, a block is as large as the mempool's text: not for a
        // place another block already waits for.
        if (!superseded && submitter_.supersedes(round))
            superseded = "another block for its place waits to be sent";
        if (superseded) {
            block_dropped(found(batch, hit), DropReason::superseded, superseded);
            continue;
        }
        // The block's text is as long as the mempool's: it is checked and
        // signed piece by piece, and only the message is ever made whole.
        if (!confirmed_on_cpu(batch, hit)) continue;
        const std::string signature = sign_digest(signer_, tmpl.text.text_sha256(hit.nonces).data());
        OutgoingBlock block;
        block.found = found(batch, hit);
        block.round = place_of(round);
        block.message = tmpl.text.document(hit.nonces, signature, norm_hex_nopad_lower(hit.output),
                                           "{\"event\":\"block\",\"data\":", "}");
        submitter_.send(std::move(block));
        handed = true;
        superseded = "another block of its batch went first";
    }
    if (handed) sleep_unless(kPauseMs, stop_, 10);
}
