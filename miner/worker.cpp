#include "miner/worker.h"

#include <openssl/sha.h>
#include <secp256k1.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "chain/block.h"
#include "chain/hex.h"
#include "chain/pow.h"
#include "chain/protocol.h"
#include "driver/stop.h"
#include "miner/chain_view.h"

using nlohmann::json;

namespace {

const std::string kAllF(64, 'f');
constexpr long kFreshnessTimeoutMs = 3000;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t wall_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        1000000);
}

int local_minute_of_hour() {
    const std::time_t now = std::time(nullptr);
    std::tm tm_local{};
    localtime_r(&now, &tm_local);
    return tm_local.tm_min;
}

void set_reward(ChainState& st, uint64_t height) {
    const RewardSplit r = reward_split(height);
    st.reward_dev = r.dev;
    st.reward_miner = r.miner;
}

enum class TipRead { Failed, NoHash, Hash };

// Reads block height - 1, the tip. A failed request and a reply of an
// unexpected shape (not an object, or a hash that is not a string) both count
// as Failed; an object without a hash is NoHash; otherwise hash is set.
TipRead read_tip(NodeApi& api, uint64_t height, std::string& hash) {
    json tip;
    if (!api.getBlock(height - 1, tip) || !tip.is_object()) return TipRead::Failed;
    const auto it = tip.find("hash");
    if (it == tip.end()) return TipRead::NoHash;
    if (!it->is_string()) return TipRead::Failed;
    hash = it->get<std::string>();
    return TipRead::Hash;
}

bool is_hash_text(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string sign_text(const Signer& signer, const std::string& text) {
    uint8_t digest[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    secp256k1_ecdsa_signature sig;
    if (!signer.ctx || signer.seckey.size() != 32 ||
        !secp256k1_ecdsa_sign(signer.ctx, &sig, digest, signer.seckey.data(), nullptr, nullptr))
        return std::string();
    unsigned char der[80];
    size_t der_len = sizeof der;
    if (!secp256k1_ecdsa_signature_serialize_der(signer.ctx, der, &der_len, &sig)) return std::string();
    return hexLower(der, der_len);
}

// Writes text to standard error in one piece, so lines of different threads
// never interleave.
void say(const std::string& text) {
    if (!text.empty()) std::cerr << text << std::flush;
}

// Sleeps up to ms in short steps, so a stop request is seen at once.
void pause_unless_stopped(int64_t ms) {
    const int64_t end = steady_ms() + ms;
    for (int64_t left; !g_stop.load() && (left = end - steady_ms()) > 0;)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
}

void submit(WorkerCtx& ctx, const std::string& text, const json& candidate, const std::string& output,
            uint64_t height) {
    const std::string signature = sign_text(ctx.signer, text);
    const std::string document = build_block_for_submit(candidate, signature, norm_hex_nopad_lower(output));
    if (!ctx.submitter) {
        ctx.submitter = std::make_unique<Submitter>(*ctx.api, ctx.gpu_index, g_stop, ctx.node_in_use);
        ctx.submitter->verdicts = ctx.verdicts;
    }
    ctx.submitter->submit("{\"event\":\"block\",\"data\":" + document + "}", output, height, ctx.node_in_use);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// Reads the height and reports the node's reachability; true when it answered.
bool read_height(NodeApi& api, ChainState& st, uint64_t& height) {
    const bool ok = api.getBlockHeight(height);
    std::ostringstream lines;
    st.watch.note(ok, api.base_url, api.last_error(), steady_ms(), lines);
    say(lines.str());
    return ok;
}

// Reads the tip of a chain of this height: a chain of height 0 has none to
// read, and a tip object without a hash keeps prev_hash as it is.
void follow_tip(NodeApi& api, uint64_t height, std::string& prev_hash, bool& tip_unknown) {
    if (height == 0) {
        tip_unknown = false;
        return;
    }
    std::string hash;
    const TipRead r = read_tip(api, height, hash);
    tip_unknown = r == TipRead::Failed;
    if (r == TipRead::Hash) prev_hash = hash;
}

void refresh_mempool(NodeApi& api, ChainState& st) {
    nlohmann::json reply;  // stays null when the read fails or the reply is the last one again
    std::vector<DroppedElement> dropped;
    api.getMempool(reply, &dropped, &st.mempool_digest);
    if (reply.is_null()) return;
    std::ostringstream lines;
    st.mempool_filter.apply(reply, dropped, st.mempool, lines);
    say(lines.str());
}

// A failing device is released so the next batch rebuilds it, after a pause
// that grows while the failures go on.
void handle_device_failure(WorkerCtx& ctx, const std::exception& e) {
    DeviceTrouble& t = ctx.trouble;
    const int64_t now = steady_ms();
    if (t.backoff_ms == 0 || now - t.last_report_ms >= 60000) {
        std::string text = std::string("\n[gpu] error: ") + e.what() + "\n";
        if (t.unreported)
            text += "[gpu] GPU#" + std::to_string(ctx.gpu_index) + " failed " + std::to_string(t.unreported) +
                    " more times since; rebuilding it every " + std::to_string(t.backoff_ms / 1000) + " s\n";
        say(text);
        t.last_report_ms = now;
        t.unreported = 0;
    } else {
        ++t.unreported;
    }
    try {
        ctx.hasher->release();
    } catch (const std::exception&) {
        // The rebuild on the next batch reports whatever is still wrong.
    }
    t.backoff_ms = std::clamp<int64_t>(t.backoff_ms * 2, 1000, 30000);
    pause_unless_stopped(t.backoff_ms);
}

}  // namespace

RewardSplit reward_split(uint64_t height) {
    // Extended precision as the chain computes it, so amounts match the node's.
    const long double h = static_cast<long double>(height);
    const uint64_t reward = static_cast<uint64_t>(10000000.0L * std::exp(h * -0.000001L) + 0.5L);
    const uint64_t dev = static_cast<uint64_t>(std::llround(static_cast<double>(reward * 0.07L)));
    RewardSplit r;
    r.reward = reward;
    r.dev = std::min(dev, reward);
    r.miner = reward - r.dev;
    return r;
}

void init_chain_state(NodeApi& api, ChainState& st) {
    // At start a tip without a hash leaves no hash to build on, not an old one.
    st.prev_hash.clear();
    if (read_height(api, st, st.height)) follow_tip(api, st.height, st.prev_hash, st.tip_unknown);
    refresh_mempool(api, st);
    if (!api.getDiff(st.diff)) st.diff = kAllF;
    st.diff = norm_hex_nopad_lower(st.diff);
    set_reward(st, st.height);
    st.last_chain_poll = 0;
    st.last_mempool_poll = 0;
}

void refresh_chain(NodeApi& api, ChainState& st, int64_t now) {
    if (static_cast<uint64_t>(now - st.last_chain_poll) > 300) {
        uint64_t h = 0;
        if (read_height(api, st, h) && (h != st.height || st.tip_unknown)) {
            if (h != st.height) set_reward(st, h);
            st.height = h;
            follow_tip(api, h, st.prev_hash, st.tip_unknown);
        }
        std::string d;
        if (api.getDiff(d)) st.diff = norm_hex_nopad_lower(d);
        st.last_chain_poll = now;
    }
    if (static_cast<uint64_t>(now - st.last_mempool_poll) > 2000) {
        refresh_mempool(api, st);
        st.last_mempool_poll = now;
    }
}

namespace {

void apply_diff_override(ChainState& st) {
    if (const char* override_diff = std::getenv("DIFF_OVERRIDE")) st.diff = override_diff;
}

}  // namespace

std::string reward_receiver(const WorkerCtx& ctx) {
    if (ctx.myfee_on) {
        const int minute = ctx.minute_of_hour ? ctx.minute_of_hour() : local_minute_of_hour();
        if (minute < ctx.myfee_minutes) return MYFEE_PUB;
    }
    return ctx.wallet_pub;
}

void prepare_round(const ChainState& st, const std::string& proposer, const std::string& receiver,
                   uint64_t timestamp, int64_t now, size_t batch, Round& round) {
    const RoundTemplate* t = round.tmpl.get();
    const bool same = t && now - t->made_ms < kTemplateMaxAgeMs && t->fields.mempool == st.mempool &&
                      t->fields.prev_hash == st.prev_hash && t->fields.diff == st.diff &&
                      t->fields.proposer == proposer && t->fields.receiver == receiver &&
                      t->fields.reward_dev == st.reward_dev && t->fields.reward_miner == st.reward_miner;
    if (!same) {
        auto made = std::make_shared<RoundTemplate>();
        RoundFields& f = made->fields;
        f.timestamp = timestamp;
        f.mempool = st.mempool;
        f.prev_hash = st.prev_hash;
        f.diff = st.diff;
        f.proposer = proposer;
        f.dev_wallet = DEV_WALLET_JS;
        f.receiver = receiver;
        f.reward_dev = st.reward_dev;
        f.reward_miner = st.reward_miner;
        made->text = make_block_template(f);
        made->passwords = zembrel::gpu::PasswordTemplate(
            std::vector<std::string>(made->text.pieces.begin(), made->text.pieces.end()));
        made->made_ms = now;
        round.tmpl = std::move(made);
    }
    round.nonces.resize(batch);
    round.numbers.resize(batch * 3);
    for (size_t i = 0; i < batch; ++i) {
        CandidateNonces& n = round.nonces[i];
        n.dev = static_cast<uint64_t>(std::rand() % 1000000);
        n.reward = static_cast<uint64_t>(std::rand() % 1000000);
        n.block = static_cast<uint64_t>(std::rand() % 1000000000);
        round.numbers[3 * i] = n.dev;
        round.numbers[3 * i + 1] = n.reward;
        round.numbers[3 * i + 2] = n.block;
    }
}

namespace {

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

void count_batch(WorkerCtx& ctx, const Round& round) {
    if (ctx.trouble.backoff_ms) {
        say("[gpu] GPU#" + std::to_string(ctx.gpu_index) + " works again\n");
        ctx.trouble = DeviceTrouble{};
    }
    ctx.hashes.fetch_add(round.outputs.size());
}

// Takes the latest chain view (or reads the node, without a view) and the
// difficulty override; false while the node has never answered.
bool take_chain(WorkerCtx& ctx, ChainState& st) {
    if (ctx.view) ctx.view->read(st);
    else refresh_chain(*ctx.api, st, steady_ms());
    // The view reads another node now: freshness checks and blocks follow it.
    if (ctx.nodes && st.node_index != ctx.node_in_use) {
        ctx.node_in_use = st.node_index;
        const NodeSet::Node& node = ctx.nodes->node(st.node_index);
        ctx.api->base_url = node.http;
        if (ctx.submitter) {
            ctx.submitter->use_node(st.node_index, node.ws);
        } else {
            // No submitter yet: the worker still owns the WebSocket side.
            ctx.api->ws_url = node.ws;
            if (ctx.api->ws) ctx.api->ws->close();
            ctx.api->ws.reset();
        }
    }
    apply_diff_override(st);
    return st.watch.ever_answered();
}

void prepare_next(WorkerCtx& ctx, const ChainState& st, Round& round) {
    prepare_round(st, ctx.wallet_pub, reward_receiver(ctx), wall_ms(), steady_ms(),
                  ctx.batch > 0 ? size_t(ctx.batch) : 0, round);
}

}  // namespace

void hash_and_submit(WorkerCtx& ctx, ChainState& st, Round& round) {
    if (!device_call(ctx, [&] { ctx.hasher->hash_batch(round.tmpl->passwords, round.numbers, round.outputs); })) return;
    count_batch(ctx, round);
    check_hits(ctx, st, round);
}

void check_hits(WorkerCtx& ctx, ChainState& st, const Round& round) {
    const std::vector<std::string>& outputs = round.outputs;
    NodeApi& api = *ctx.api;
    for (size_t j = 0; j < outputs.size() && j < round.nonces.size(); ++j) {
        // A malformed output is skipped rather than trusted or fatal.
        if (!is_hash_text(outputs[j]) || !meets_target(outputs[j], st.diff)) continue;

        uint64_t fresh_height = st.height, h = 0;
        std::string fresh_prev_hash = st.prev_hash, fresh_diff = st.diff;
        bool fresh_tip_unknown = st.tip_unknown;
        if (api.getBlockHeight(h) && (h != fresh_height || fresh_tip_unknown)) {
            follow_tip(api, h, fresh_prev_hash, fresh_tip_unknown);
            fresh_height = h;
        }
        std::string d;
        if (api.getDiff(d)) fresh_diff = norm_hex_nopad_lower(d);

        // A tip that could not be read is no tip to build on: the block is
        // not sent, and the next refresh reads the tip again.
        const RoundFields& fields = round.tmpl->fields;
        if (fresh_tip_unknown || fields.prev_hash != fresh_prev_hash || fields.diff != fresh_diff) {
            st.height = fresh_height;
            st.diff = fresh_diff;
            st.prev_hash = fresh_prev_hash;
            st.tip_unknown = fresh_tip_unknown;
            set_reward(st, fresh_height);
            if (ctx.view) ctx.view->adopt(st);
            continue;
        }
        const std::string text = round.tmpl->text.text(round.nonces[j]);
        // A card that computes wrong hashes (overclocked, failing) would
        // waste its blocks; a GPU's winner is confirmed on the CPU first.
        if (ctx.hasher->on_gpu()) {
            const std::string expected = ctx.hasher->cpu_hash(text);
            if (norm_hex_nopad_lower(expected) != norm_hex_nopad_lower(outputs[j])) {
                say("\n[gpu] error: GPU#" + std::to_string(ctx.gpu_index) +
                    " result failed CPU verification (device " + outputs[j] + ", CPU " + expected + ")\n");
                continue;
            }
        }
        submit(ctx, text, candidate_block(fields, round.nonces[j]), outputs[j], fresh_height);
        return;
    }
}

bool run_round(WorkerCtx& ctx, ChainState& st, Round& round) {
    if (g_stop.load()) return false;
    if (!take_chain(ctx, st)) {
        // No tip, no target, no mempool: blocks built now could only be
        // refused, so the device waits for the node's first answer.
        pause_unless_stopped(300);
        return true;
    }
    prepare_next(ctx, st, round);
    hash_and_submit(ctx, st, round);
    return true;
}

void pipeline_step(WorkerCtx& ctx, ChainState& st, Pipeline& p) {
    // The host's part of the next batch, while the device hashes the current
    // one; the two share a template while it stays valid.
    if (p.cur->tmpl) p.next->tmpl = p.cur->tmpl;
    prepare_next(ctx, st, *p.next);
    ctx.hasher->stage_batch(p.next->tmpl->passwords, p.next->numbers);
    bool finished = false;
    if (p.running) {
        p.running = false;
        finished = device_call(ctx, [&] { ctx.hasher->finish_batch(p.cur->outputs); });
        if (!finished) return;  // the staged batch is staged again next step
    }
    // The device gets the next batch before the finished one's hits are
    // looked at: freshness checks and submissions cost it nothing.
    p.running = device_call(ctx, [&] { ctx.hasher->start_staged(); });
    if (finished) {
        count_batch(ctx, *p.cur);
        check_hits(ctx, st, *p.cur);
    }
    std::swap(p.cur, p.next);
}

void pipeline_drain(WorkerCtx& ctx, Pipeline& p) {
    if (!p.running) return;
    p.running = false;
    if (device_call(ctx, [&] { ctx.hasher->finish_batch(p.cur->outputs); })) count_batch(ctx, *p.cur);
}

void worker_thread(WorkerCtx* ctx) {
    zembrel::gpu::setDevice(*ctx->hasher->device);
    // The node is read in the background; the rounds only take its latest
    // view. The worker's own client serves only the freshness checks of
    // winners, which must not hold a found block long: a read that takes
    // longer counts as failed and the view's value stands.
    Verdicts verdicts(ctx->gpu_index, ctx->blocks);
    ctx->verdicts = &verdicts;
    ChainView view(ctx->api->base_url, g_stop, &verdicts, ctx->nodes);
    ctx->view = &view;
    ctx->api->timeout_ms = kFreshnessTimeoutMs;
    ChainState st;
    Pipeline pipeline;
    while (!g_stop.load()) {
        const bool answered = take_chain(*ctx, st);
        ctx->node_up.store(st.watch.up());
        if (answered) {
            pipeline_step(*ctx, st, pipeline);
        } else {
            pipeline_drain(*ctx, pipeline);
            pause_unless_stopped(300);
        }
    }
    pipeline_drain(*ctx, pipeline);
    ctx->view = nullptr;
    // Blocks still being sent must not report to the verdicts that end here.
    if (ctx->submitter) {
        ctx->submitter->wait_idle();
        ctx->submitter->verdicts = nullptr;
    }
    ctx->verdicts = nullptr;
}
