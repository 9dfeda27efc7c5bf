/*
 * Picks who gets the reward and fills a Round for the next batch. The template is kept while it is
 * younger than kTemplateMaxAgeMs and the work, proposer and receiver are unchanged; otherwise it
 * is rebuilt from the snapshot, with its text and hasher pieces. Each candidate then draws three
 * random nonces, and the nonces are also copied flat in text order for the hasher.
 */
#include "miner/round.h"

#include <cstdlib>
#include <ctime>

#include "chain/protocol.h"

namespace {

int local_minute_of_hour() {
    const std::time_t now = std::time(nullptr);
    std::tm tm_local{};
    localtime_r(&now, &tm_local);
    return tm_local.tm_min;
}

}  // namespace

std::string reward_receiver(bool myfee_on, int myfee_minutes, int (*minute_of_hour)(), const std::string& own) {
    if (myfee_on) {
        // A null hook reads the local clock. With myfee_minutes 5, minutes 0–4 give MYFEE_PUB and
        // 5–59 give own.
        const int minute = minute_of_hour ? minute_of_hour() : local_minute_of_hour();
        if (minute < myfee_minutes) return MYFEE_PUB;
    }
    return own;
}

void prepare_round(const std::shared_ptr<const ChainSnapshot>& snap, const std::string& proposer,
                   const std::string& receiver, uint64_t timestamp, int64_t now, size_t batch, Round& round) {
    const RoundTemplate* t = round.tmpl.get();
    // The age test is strict: a template made at 1000 ms is reused at 1999 ms and remade at 2000
    // ms, and a reused one keeps its old timestamp.
    const bool same = t && now - t->made_ms < kTemplateMaxAgeMs && same_work(*t->snapshot, *snap) &&
                      t->fields.proposer == proposer && t->fields.receiver == receiver;
    if (!same) {
        auto made = std::make_shared<RoundTemplate>();
        made->snapshot = snap;
        RoundFields& f = made->fields;
        f.timestamp = timestamp;
        f.mempool = snap->mempool;
        f.prev_hash = snap->prev_hash;
        f.target = snap->target;
        f.proposer = proposer;
        f.dev_wallet = DEV_WALLET_JS;
        f.receiver = receiver;
        f.reward_dev = snap->reward.dev;
        f.reward_miner = snap->reward.miner;
        made->text = make_block_template(f);
        const BlockTemplate& t = made->text;
        // The mempool piece shares ownership of t.mempool through the aliasing constructor, so its
        // text is not copied.
        made->passwords = zembrel::gpu::PasswordTemplate(
            {std::make_shared<const std::string>(t.head), std::shared_ptr<const std::string>(t.mempool, &t.mempool->text)},
            std::vector<std::string>(t.pieces.begin(), t.pieces.end()));
        made->made_ms = now;
        round.tmpl = std::move(made);
    }
    round.nonces.resize(batch);
    // Candidate i's dev, reward and block nonces sit at 3i, 3i+1 and 3i+2; for i = 2 that is
    // entries 6, 7 and 8.
    round.numbers.resize(batch * 3);
    for (size_t i = 0; i < batch; ++i) {
        CandidateNonces& n = round.nonces[i];
        n.dev = static_cast<uint64_t>(std::rand()) % kTxNonceLimit;
        n.reward = static_cast<uint64_t>(std::rand()) % kTxNonceLimit;
        n.block = static_cast<uint64_t>(std::rand()) % kBlockNonceLimit;
        round.numbers[3 * i] = n.dev;
        round.numbers[3 * i + 1] = n.reward;
        round.numbers[3 * i + 2] = n.block;
    }
}
