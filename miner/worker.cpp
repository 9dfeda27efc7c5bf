#include "miner/worker.h"

#include <algorithm>
#include <deque>
#include <iostream>
#include <thread>
#include <utility>

#include "chain/target.h"
#include "common/clock.h"

namespace {

// Up to two rounds on the device (a GPU fills one while it prepares the
// next and computes the tags of the one before) and one the host prepares.
struct RoundsInFlight {
    Round rounds[3];
    std::deque<Round*> started;  // oldest first
    Round* free_round() {
        for (Round& r : rounds)
            if (std::find(started.begin(), started.end(), &r) == started.end()) return &r;
        return nullptr;
    }
};

bool is_hash_text(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A failing device is released so the next batch rebuilds it (its context
// reset first when the failure lost it), after a pause that grows while the
// failures go on.
void handle_device_failure(WorkerCtx& ctx, const std::exception& e) {
    const auto* device_error = dynamic_cast<const zembrel::gpu::DeviceError*>(&e);
    const bool sticky = device_error && device_error->sticky();
    ctx.counters.device_errors.fetch_add(1);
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
    ctx.resets_in_a_row = sticky ? ctx.resets_in_a_row + 1 : 0;
    if (sticky && ctx.resets_in_a_row > WorkerCtx::kMaxResets && ctx.give_up)
        ctx.give_up("[gpu] GPU#" + std::to_string(ctx.gpu_index) + " lost its context " +
                    std::to_string(ctx.resets_in_a_row) + " times in a row; it cannot be recovered in this process");
    try {
        const DeviceState::DriverCall timed(&ctx.state);
        if (sticky) ctx.hasher->reset_device();
        else ctx.hasher->release();
    } catch (const std::exception&) {
        // The rebuild on the next batch reports whatever is still wrong.
    }
    ctx.state.enter(DeviceState::Kind::failing, steady_ms());
    ctx.rebuild.failed(now);
    // Its calls returned: a device in this pause (up to 30 s) is failing,
    // not hung.
    sleep_unless(ctx.rebuild.wait_ms(steady_ms()), *ctx.stop);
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
    if (ctx.rebuild.delay_ms()) {
        std::cerr << "[gpu] GPU#" + std::to_string(ctx.gpu_index) + " works again\n" << std::flush;
        ctx.rebuild.reset();
        ctx.unreported = 0;
        ctx.resets_in_a_row = 0;
    }
    ctx.hashes.fetch_add(round.outputs.size());
    const std::string& target = round.tmpl->fields.target;
    HitBatch batch;
    for (size_t j = 0; j < round.outputs.size() && j < round.nonces.size(); ++j) {
        // A malformed output is skipped rather than trusted.
        const std::string& out = round.outputs[j];
        if (is_hash_text(out) && meets_target(out, target)) batch.hits.push_back({round.nonces[j], out});
    }
    if (batch.hits.empty()) return;
    batch.gpu_index = ctx.gpu_index;
    batch.needs_cpu_check = ctx.hasher->hits_need_cpu_check();
    batch.counters = &ctx.counters;
    batch.tmpl = round.tmpl;
    ctx.hits->hand(std::move(batch));
}

// Waits for the oldest started batch and hands its hits on; false when the
// device failed (every started batch is dropped with the unit).
bool finish_oldest(WorkerCtx& ctx, RoundsInFlight& p) {
    Round& oldest = *p.started.front();
    if (!device_call(ctx, [&] { ctx.hasher->finish_batch(oldest.outputs); })) {
        p.started.clear();
        return false;
    }
    p.started.pop_front();
    ctx.state.batch_finished(steady_ms(), !p.started.empty());
    finished(ctx, oldest);
    return true;
}

// A unit is built before its first batch, in a state of its own: a build
// (allocations, kernel build, self-test) may take minutes, a batch may not.
bool ensure_unit(WorkerCtx& ctx) {
    const size_t n = ctx.batch > 0 ? size_t(ctx.batch) : 0;
    if (ctx.hasher->has_unit(n)) return true;
    ctx.state.enter(DeviceState::Kind::building, steady_ms());
    if (!device_call(ctx, [&] { ctx.hasher->build_unit(n); })) return false;
    ctx.state.built();
    return true;
}

// One step: prepares the next round while the device hashes, starts it
// beside the one already running, then waits for the oldest and only then
// looks at its hashes. A failure drops every started batch (the unit is
// rebuilt), and the next step starts afresh.
void step(WorkerCtx& ctx, const std::shared_ptr<const ChainSnapshot>& snap, RoundsInFlight& p) {
    if (p.started.empty() && !ensure_unit(ctx)) return;
    ctx.state.enter(DeviceState::Kind::mining, steady_ms());
    Round& next = *p.free_round();
    if (!p.started.empty()) next.tmpl = p.started.back()->tmpl;  // shared while it stays valid
    const std::string receiver = reward_receiver(ctx.myfee_on, ctx.myfee_minutes, ctx.minute_of_hour, ctx.wallet_pub);
    prepare_round(snap, ctx.wallet_pub, receiver, wall_ms(), steady_ms(), ctx.batch > 0 ? size_t(ctx.batch) : 0, next);
    ctx.hasher->stage_batch(next.tmpl->passwords, next.numbers);
    ctx.state.batch_started(steady_ms());
    if (!device_call(ctx, [&] { ctx.hasher->start_staged(); })) {
        p.started.clear();
        return;
    }
    p.started.push_back(&next);
    if (p.started.size() < 2) return;  // the first step of a run only fills the device
    finish_oldest(ctx, p);
}

void drain(WorkerCtx& ctx, RoundsInFlight& p) {
    while (!p.started.empty() && finish_oldest(ctx, p)) {
    }
}

}  // namespace

void worker_thread(WorkerCtx* ctx) {
    zembrel::gpu::setDevice(*ctx->hasher->device);
    const std::atomic<bool>& stop = *ctx->stop;
    RoundsInFlight rounds;
    while (!stop.load()) {
        if (ctx->pause_requested.load() || ctx->held.load()) {
            // Too hot, or held by the operator: what is on the device is
            // finished, and nothing is started until the pause ends.
            drain(*ctx, rounds);
            ctx->state.enter(DeviceState::Kind::paused, steady_ms());
            sleep_unless(200, stop);
            continue;
        }
        const uint64_t seen = ctx->view->seq();
        const std::shared_ptr<const ChainSnapshot> snap = ctx->view->latest();
        if (snap) {
            step(*ctx, snap, rounds);
            continue;
        }
        // No chain to mine on (the node has not answered, or its tip cannot
        // be read): blocks built now could only be refused.
        drain(*ctx, rounds);
        ctx->state.enter(DeviceState::Kind::waiting, steady_ms());
        ctx->view->wait_newer(seen, 300);
    }
    // The batches started before the stop are finished: their hits are
    // blocks found before it.
    drain(*ctx, rounds);
    ctx->state.enter(DeviceState::Kind::stopped, steady_ms());
}
