#include "miner/worker.h"

#include <iostream>
#include <thread>
#include <utility>

#include "chain/pow.h"
#include "common/clock.h"

namespace {

// Two rounds: one on the device, the next being prepared by the host meanwhile.
struct Pipeline {
    Round rounds[2];
    Round* cur = &rounds[0];  // on the device while running
    Round* next = &rounds[1];
    bool running = false;
};

bool is_hash_text(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Waits up to ms, looking at the stop flag (set from a signal handler, which
// cannot notify) every 50 ms.
void pause_unless_stopped(const std::atomic<bool>& stop, int64_t ms) {
    const int64_t end = steady_ms() + ms;
    for (int64_t left; !stop.load() && (left = end - steady_ms()) > 0;)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
}

// A failing device is released so the next batch rebuilds it, after a pause
// that grows while the failures go on.
void handle_device_failure(WorkerCtx& ctx, const std::exception& e) {
    ctx.counters.device_errors.fetch_add(1);
    ctx.failing.store(true);
    const int64_t now = steady_ms();
    if (ctx.rebuild.delay_ms() == 0 || now - ctx.last_report_ms >= 60000) {
        std::string text = std::string("\n[gpu] error: ") + e.what() + "\n";
        if (ctx.unreported)
            text += "[gpu] GPU#" + std::to_string(ctx.gpu_index) + " failed " + std::to_string(ctx.unreported) +
                    " more times since; rebuilding it every " + std::to_string(ctx.rebuild.delay_ms() / 1000) +
                    " s\n";
        std::cerr << text << std::flush;
        ctx.last_report_ms = now;
        ctx.unreported = 0;
    } else {
        ++ctx.unreported;
    }
    try {
        ctx.hasher->release();
    } catch (const std::exception&) {
        // The rebuild on the next batch reports whatever is still wrong.
    }
    ctx.rebuild.failed(now);
    pause_unless_stopped(*ctx.stop, ctx.rebuild.wait_ms(steady_ms()));
    // A device being rebuilt is not hung: its calls returned.
    ctx.progress_ms.store(steady_ms());
}

// Runs one device call; a failure is handled (reported, unit released, a
// pause) and gives false.
template <class F>
bool device_call(WorkerCtx& ctx, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        handle_device_failure(ctx, e);
        return false;
    }
}

// Counts a finished batch and hands its hits on: every hash that meets the
// target of the round it belongs to, whatever the chain says by now.
void finished(WorkerCtx& ctx, Round& round) {
    ctx.progress_ms.store(steady_ms());
    if (ctx.rebuild.delay_ms()) {
        std::cerr << "[gpu] GPU#" + std::to_string(ctx.gpu_index) + " works again\n" << std::flush;
        ctx.rebuild.reset();
        ctx.unreported = 0;
        ctx.failing.store(false);
    }
    ctx.hashes.fetch_add(round.outputs.size());
    const std::string& target = round.tmpl->fields.diff;
    HitBatch batch;
    for (size_t j = 0; j < round.outputs.size() && j < round.nonces.size(); ++j) {
        // A malformed output is skipped rather than trusted.
        const std::string& out = round.outputs[j];
        if (is_hash_text(out) && meets_target(out, target)) batch.hits.push_back({round.nonces[j], out});
    }
    if (batch.hits.empty()) return;
    batch.gpu_index = ctx.gpu_index;
    batch.from_gpu = ctx.hasher->on_gpu();
    batch.counters = &ctx.counters;
    batch.tmpl = round.tmpl;
    ctx.hits->hand(std::move(batch));
}

// One step: prepares the next round while the device hashes the current
// one, waits for the current one, starts the next at once and only then
// looks at the finished one's hashes.
void step(WorkerCtx& ctx, const std::shared_ptr<const ChainSnapshot>& snap, Pipeline& p) {
    if (p.cur->tmpl) p.next->tmpl = p.cur->tmpl;  // the two share a template while it stays valid
    const std::string receiver = reward_receiver(ctx.myfee_on, ctx.myfee_minutes, ctx.minute_of_hour, ctx.wallet_pub);
    prepare_round(snap, ctx.wallet_pub, receiver, wall_ms(), steady_ms(), ctx.batch > 0 ? size_t(ctx.batch) : 0,
                  *p.next);
    ctx.hasher->stage_batch(p.next->tmpl->passwords, p.next->numbers);
    bool done = false;
    if (p.running) {
        p.running = false;
        done = device_call(ctx, [&] { ctx.hasher->finish_batch(p.cur->outputs); });
        if (!done) return;  // the staged batch is staged again next step
    }
    p.running = device_call(ctx, [&] { ctx.hasher->start_staged(); });
    if (done) finished(ctx, *p.cur);
    std::swap(p.cur, p.next);
}

void drain(WorkerCtx& ctx, Pipeline& p) {
    if (!p.running) return;
    p.running = false;
    if (device_call(ctx, [&] { ctx.hasher->finish_batch(p.cur->outputs); })) finished(ctx, *p.cur);
}

}  // namespace

void worker_thread(WorkerCtx* ctx) {
    zembrel::gpu::setDevice(*ctx->hasher->device);
    const std::atomic<bool>& stop = *ctx->stop;
    ctx->progress_ms.store(steady_ms());
    Pipeline pipeline;
    while (!stop.load()) {
        const uint64_t seen = ctx->view->seq();
        const std::shared_ptr<const ChainSnapshot> snap = ctx->view->latest();
        if (snap) {
            step(*ctx, snap, pipeline);
            continue;
        }
        // No chain to mine on (the node has not answered, or its tip cannot
        // be read): blocks built now could only be refused.
        drain(*ctx, pipeline);
        ctx->progress_ms.store(steady_ms());
        ctx->view->wait_newer(seen, 300);
    }
    drain(*ctx, pipeline);
}
