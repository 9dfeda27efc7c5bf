// The miner's core over a node set: the chain view, the verdicts, the
// submitter and the block pipeline, each on its own thread, made in the order
// work needs them and finished in the order work flows (the hits found, the
// blocks made of them, their verdicts, then the reader), each within a bound
// of its own.
#pragma once

#include <atomic>
#include <memory>

#include "chain/signer.h"
#include "miner/backoff.h"
#include "miner/block_pipeline.h"
#include "miner/chain_view.h"
#include "miner/submitter.h"
#include "miner/verdicts.h"

class Core {
public:
    struct Options {
        ChainView::Options view;
        int64_t verdict_window_ms = Verdicts::kWindowMs;
        // The pause between connects of a socket that is down.
        Backoff submit_backoff;
    };
    Core(NodeSet& nodes, const Signer& signer, const std::atomic<bool>& stop, const Options& options);
    // finish().
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    ChainView& view() { return *view_; }
    Verdicts& verdicts() { return *verdicts_; }
    Submitter& submitter() { return *submitter_; }
    BlockPipeline& pipeline() { return *pipeline_; }

    // After the stop: every block found so far gets its fate, then the
    // threads end. The parts stay, so a device left running may still hand
    // hits (dropped as stopped).
    void finish();

private:
    std::unique_ptr<ChainView> view_;
    std::unique_ptr<Verdicts> verdicts_;
    std::unique_ptr<Submitter> submitter_;
    std::unique_ptr<BlockPipeline> pipeline_;
};
