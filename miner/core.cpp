/*
 * Builds the miner's parts over one node set, each after the parts it takes references to, and
 * takes them down in the opposite order.
 */
#include "miner/core.h"

Core::Core(NodeSet& nodes, const Signer& signer, const std::atomic<bool>& stop, const Options& options)
    : view_(std::make_unique<ChainView>(nodes, stop, options.view)),
      verdicts_(std::make_unique<Verdicts>(nodes, stop, options.verdict_window_ms)),
      submitter_(std::make_unique<Submitter>(nodes, *view_, verdicts_.get(), stop, options.submit_backoff)),
      pipeline_(std::make_unique<BlockPipeline>(*view_, nodes, *submitter_, signer, stop)) {}

Core::~Core() {
    finish();
    // The reverse order destroys each part before anything it refers to, such as the pipeline
    // before the submitter and view.
    pipeline_.reset();
    submitter_.reset();
    verdicts_.reset();
    view_.reset();
}

void Core::finish() {
    pipeline_->finish();
    submitter_->finish();
    verdicts_->finish();
}
