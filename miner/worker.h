// One mining worker per selected device: it follows the node's tip, builds a
// batch of candidate blocks per round, hashes them in one call and submits
// the first fresh block whose hash meets the target.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chain/block_template.h"
#include "driver/signer.h"
#include "gpu/gpu_hasher.h"
#include "miner/mempool.h"
#include "miner/node_set.h"
#include "miner/node_watch.h"
#include "miner/submitter.h"
#include "miner/verdicts.h"
#include "node/node_api.h"

class ChainView;

// How a worker rides out a failing device: the unit is rebuilt after a pause
// that grows from 1 s to 30 s, and the failure is reported at most once a
// minute while it lasts.
struct DeviceTrouble {
    int64_t backoff_ms = 0;  // 0 while the device works
    int64_t last_report_ms = 0;
    uint64_t unreported = 0;
};

struct WorkerCtx {
    int gpu_index = 0;
    int batch = 128;
    std::atomic<uint64_t> hashes{0};
    std::unique_ptr<NodeApi> api;
    Signer signer;
    bool myfee_on = true;
    int myfee_minutes = 5;
    GpuHasher* hasher = nullptr;
    std::string wallet_pub;
    // Minute of the local hour (0-59); replaceable so tests need not wait for
    // the clock.
    int (*minute_of_hour)() = nullptr;
    DeviceTrouble trouble;
    // What became of the blocks sent (read by the statistics and the API).
    BlockCounts blocks;
    // Whether the node answers chain reads, as this worker last saw it.
    std::atomic<bool> node_up{false};
    // The primary and backup nodes, shared by every worker; null: api's node only.
    NodeSet* nodes = nullptr;
    size_t node_in_use = 0;
    // Follows up every block sent; null when nobody reads the chain for it.
    Verdicts* verdicts = nullptr;
    // Made at the first block; declared after api so it is gone before api is.
    std::unique_ptr<Submitter> submitter;
    // The background reader whose latest view each round takes; null when the
    // rounds read the node themselves (as tests drive them).
    ChainView* view = nullptr;
};

void worker_thread(WorkerCtx* ctx);

// ---- The pieces of a round, exposed for tests ------------------------------

struct RewardSplit {
    uint64_t reward, dev, miner;
};
RewardSplit reward_split(uint64_t height);

struct ChainState {
    uint64_t height = 0;
    std::string prev_hash;
    std::string diff;
    // Never null; replaced, never changed, when the node's mempool changes,
    // so a template or a copy of the state tells a new one by its address.
    std::shared_ptr<const TxList> mempool = empty_tx_list();
    uint64_t reward_dev = 0;
    uint64_t reward_miner = 0;
    int64_t last_chain_poll = 0;
    int64_t last_mempool_poll = 0;
    // The last read of the tip block failed, so prev_hash may not name the
    // block at height - 1: nothing is submitted until a read succeeds.
    bool tip_unknown = false;
    NodeWatch watch;
    MempoolFilter mempool_filter;
    // The digest of the node's reply the mempool was read from: the same
    // reply again is not read again.
    std::string mempool_digest;
    // Which of the NodeSet's nodes this state was read from.
    size_t node_index = 0;
};

// The text of a round's candidates with the nonces as gaps, and what it was
// made from. Shared by consecutive rounds while it stays valid.
struct RoundTemplate {
    RoundFields fields;
    int64_t made_ms = 0;  // steady clock when it was rendered
    BlockTemplate text;
    zembrel::gpu::PasswordTemplate passwords;  // the same pieces, for the hasher
};

// One round's candidates: a template and each candidate's nonces. Memory and
// work per candidate do not grow with the mempool; the text of a candidate is
// formed only when it wins.
struct Round {
    std::shared_ptr<const RoundTemplate> tmpl;
    std::vector<CandidateNonces> nonces;
    std::vector<uint64_t> numbers;  // the nonces in text order, for the hasher
    std::vector<std::string> outputs;
};

// A template is kept, timestamp and all, while nothing else in it changes, for
// up to this long: remaking it costs a pass over the whole mempool text.
constexpr int64_t kTemplateMaxAgeMs = 1000;

// The state a worker starts from: the node's tip, mempool and difficulty, or
// height 0, no tip and the all-f target when the node cannot be read.
void init_chain_state(NodeApi& api, ChainState& st);
inline void init_chain_state(WorkerCtx& ctx, ChainState& st) { init_chain_state(*ctx.api, st); }
// The 300 ms chain and 2000 ms mempool refreshes, then DIFF_OVERRIDE. A tip
// read that failed is retried at every chain refresh until it succeeds.
void refresh_chain(NodeApi& api, ChainState& st, int64_t now_ms);
// MYFEE_PUB during the first myfee_minutes of each local hour, else the miner.
std::string reward_receiver(const WorkerCtx& ctx);
// Draws batch candidates' nonces (developer fee, reward, block, in that
// order for each) and keeps round.tmpl unless a field changed or it is
// kTemplateMaxAgeMs old; timestamp_ms is a new template's timestamp.
void prepare_round(const ChainState& st, const std::string& proposer, const std::string& receiver,
                   uint64_t timestamp_ms, int64_t now_ms, size_t batch, Round& round);
// Hashes the round's candidates and submits the first fresh hit; the rest of a round.
void hash_and_submit(WorkerCtx& ctx, ChainState& st, Round& round);
// The hits among a hashed round's outputs: the first fresh one is submitted;
// a stale one brings st (and the view) up to date.
void check_hits(WorkerCtx& ctx, ChainState& st, const Round& round);

// The worker's loop keeps two rounds: one on the device, the next being
// prepared by the host meanwhile.
struct Pipeline {
    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    Round rounds[2];
    Round* cur = &rounds[0];  // on the device while running
    Round* next = &rounds[1];
    bool running = false;
};
// One step of the loop, on the chain state st: prepares the next round, waits
// for the current one, starts the next at once and then checks the current
// one's hits (a hit's freshness check still applies: a round prepared before
// a stale hit updated the state is judged against the node like any other).
void pipeline_step(WorkerCtx& ctx, ChainState& st, Pipeline& p);
// Waits for a round still on the device and counts it.
void pipeline_drain(WorkerCtx& ctx, Pipeline& p);
// One whole round (refresh or take the view, build, hash, submit); false when g_stop is set.
// Until the node has answered a chain read the round only waits for it.
bool run_round(WorkerCtx& ctx, ChainState& st, Round& round);
