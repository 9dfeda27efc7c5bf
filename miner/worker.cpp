#include "miner/worker.h"

#include <openssl/sha.h>
#include <secp256k1.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include "chain/block.h"
#include "chain/hex.h"
#include "chain/pow.h"
#include "chain/protocol.h"
#include "driver/stop.h"

using nlohmann::json;

namespace {

const std::string kAllF(64, 'f');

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

std::string member_text(const json& j, const char* key) {
    const auto it = j.find(key);
    return it == j.end() ? std::string() : it->get<std::string>();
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

// Makes sure the worker has a connected WebSocket, replacing a missing or
// dropped client; false (after the reconnect-failed line) when it cannot.
bool ensure_connected(NodeApi& api) {
    if (api.ws && api.ws->fd.load() >= 0) return true;
    if (api.ws) api.ws->close();
    api.ws = std::make_unique<WsPlain>();
    if (api.ws->connect_url(api.ws_url)) {
        std::cerr << "[ws] reconnected: " << api.ws_url << "\n";
        return true;
    }
    std::cerr << "[ws] reconnect failed: " << api.ws_url << "\n";
    api.ws->close();
    api.ws.reset();
    return false;
}

void submit(WorkerCtx& ctx, const std::string& text, const json& candidate, const std::string& output) {
    const std::string signature = sign_text(ctx.signer, text);
    const std::string document = build_block_for_submit(candidate, signature, norm_hex_nopad_lower(output));
    bool result = false;
    NodeApi& api = *ctx.api;
    if (ensure_connected(api)) {
        const std::string message = "{\"event\":\"block\",\"data\":" + document + "}";
        result = api.ws->send_frame(1, message);
        if (!result) {
            api.ws->close();
            result = api.ws->connect_url(api.ws_url) && api.ws->send_frame(1, message);
        }
    }
    std::cout << "\n[submit] GPU#" << ctx.gpu_index << " " << (result ? "OK" : "FAIL") << " ws=" << (result ? 1 : 0)
              << " hash=" << output << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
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

void init_chain_state(WorkerCtx& ctx, ChainState& st) {
    NodeApi& api = *ctx.api;
    api.getBlockHeight(st.height);
    std::string hash;
    if (st.height != 0) {
        const TipRead r = read_tip(api, st.height, hash);
        if (r != TipRead::Failed) st.prev_hash = r == TipRead::Hash ? hash : "";
    }
    api.getMempool(st.mempool);
    if (!api.getDiff(st.diff)) st.diff = kAllF;
    st.diff = norm_hex_nopad_lower(st.diff);
    set_reward(st, st.height);
    st.last_chain_poll = 0;
    st.last_mempool_poll = 0;
}

void refresh_chain(WorkerCtx& ctx, ChainState& st, int64_t now) {
    NodeApi& api = *ctx.api;
    if (static_cast<uint64_t>(now - st.last_chain_poll) > 300) {
        uint64_t h = 0;
        if (api.getBlockHeight(h) && h != st.height) {
            st.height = h;
            std::string hash;
            if (h != 0 && read_tip(api, h, hash) == TipRead::Hash) st.prev_hash = hash;
            set_reward(st, h);
        }
        std::string d;
        if (api.getDiff(d)) st.diff = norm_hex_nopad_lower(d);
        st.last_chain_poll = now;
    }
    if (static_cast<uint64_t>(now - st.last_mempool_poll) > 2000) {
        api.getMempool(st.mempool);
        st.last_mempool_poll = now;
    }
    if (const char* override_diff = std::getenv("DIFF_OVERRIDE")) st.diff = override_diff;
}

std::string reward_receiver(const WorkerCtx& ctx) {
    if (ctx.myfee_on) {
        const int minute = ctx.minute_of_hour ? ctx.minute_of_hour() : local_minute_of_hour();
        if (minute < ctx.myfee_minutes) return MYFEE_PUB;
    }
    return ctx.wallet_pub;
}

void build_candidates(const ChainState& st, const std::string& proposer, const std::string& receiver,
                      uint64_t timestamp, std::vector<std::string>& texts) {
    for (auto& text : texts) {
        json txs = json::array();
        if (st.mempool.is_array())
            for (const auto& tx : st.mempool) txs.push_back(tx);
        const uint64_t dev_nonce = static_cast<uint64_t>(std::rand() % 1000000);
        const uint64_t reward_nonce = static_cast<uint64_t>(std::rand() % 1000000);
        const uint64_t block_nonce = static_cast<uint64_t>(std::rand() % 1000000000);
        txs.push_back({{"sender", "network"}, {"receiver", DEV_WALLET_JS}, {"amount", st.reward_dev},
                       {"signature", ""}, {"nonce", dev_nonce}, {"timestamp", timestamp}});
        txs.push_back({{"sender", "network"}, {"receiver", receiver}, {"amount", st.reward_miner},
                       {"signature", ""}, {"nonce", reward_nonce}, {"timestamp", timestamp}});
        const json block = {{"timestamp", timestamp}, {"transactions", std::move(txs)}, {"prev_hash", st.prev_hash},
                            {"nonce", block_nonce}, {"signature", ""},    {"proposer", proposer},
                            {"hash", ""},           {"diff", st.diff}};
        text = canonical_msg(block);
    }
}

void hash_and_submit(WorkerCtx& ctx, ChainState& st, const std::vector<std::string>& texts,
                     std::vector<std::string>& outputs) {
    try {
        ctx.hasher->hash_batch(texts, outputs);
    } catch (const std::exception& e) {
        std::cerr << "\n[gpu] error: " << e.what() << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
    }
    ctx.hashes.fetch_add(outputs.size());
    NodeApi& api = *ctx.api;
    for (size_t j = 0; j < outputs.size() && j < texts.size(); ++j) {
        // A malformed output is skipped rather than trusted or fatal.
        if (!is_hash_text(outputs[j]) || !meets_target(outputs[j], st.diff)) continue;

        std::string fresh_diff = st.diff, fresh_prev_hash = st.prev_hash;
        uint64_t fresh_height = st.height, h = 0;
        if (api.getBlockHeight(h) && h != fresh_height) {
            std::string hash;
            const TipRead r = h != 0 ? read_tip(api, h, hash) : TipRead::Failed;
            if (r != TipRead::Failed) fresh_prev_hash = r == TipRead::Hash ? hash : st.prev_hash;
            fresh_height = h;
        }
        std::string d;
        if (api.getDiff(d)) fresh_diff = norm_hex_nopad_lower(d);

        json candidate;
        std::string cand_prev, cand_diff;
        try {
            candidate = json::parse(texts[j]);
            cand_prev = member_text(candidate, "prev_hash");
            cand_diff = member_text(candidate, "diff");
        } catch (const json::exception&) {
            continue;
        }
        if (cand_prev != fresh_prev_hash || cand_diff != fresh_diff) {
            st.height = fresh_height;
            st.diff = fresh_diff;
            st.prev_hash = fresh_prev_hash;
            set_reward(st, fresh_height);
            continue;
        }
        // A card that computes wrong hashes (overclocked, failing) would
        // waste its blocks; a GPU's winner is confirmed on the CPU first.
        if (ctx.hasher->on_gpu()) {
            const std::string expected = ctx.hasher->cpu_hash(texts[j]);
            if (norm_hex_nopad_lower(expected) != norm_hex_nopad_lower(outputs[j])) {
                std::cerr << "\n[gpu] error: GPU#" << ctx.gpu_index
                          << " result failed CPU verification (device " << outputs[j] << ", CPU " << expected
                          << ")\n";
                continue;
            }
        }
        submit(ctx, texts[j], candidate, outputs[j]);
        return;
    }
}

bool run_round(WorkerCtx& ctx, ChainState& st, std::vector<std::string>& texts, std::vector<std::string>& outputs) {
    if (g_stop.load()) return false;
    refresh_chain(ctx, st, steady_ms());
    const std::string receiver = reward_receiver(ctx);
    build_candidates(st, ctx.wallet_pub, receiver, wall_ms(), texts);
    hash_and_submit(ctx, st, texts, outputs);
    return true;
}

void worker_thread(WorkerCtx* ctx) {
    zembrel::gpu::setDevice(*ctx->hasher->device);
    ChainState st;
    init_chain_state(*ctx, st);
    std::vector<std::string> texts(ctx->batch > 0 ? size_t(ctx->batch) : 0), outputs;
    while (run_round(*ctx, st, texts, outputs)) {
    }
}
