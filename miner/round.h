// A mining round: a batch of candidate blocks that differ only in their three
// nonces, built from one chain snapshot. The template (the block text with
// the nonces as gaps) is shared by consecutive rounds while it stays valid.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/block_template.h"
#include "gpu/hashing/password_template.h"
#include "miner/chain_snapshot.h"

// The text of a round's candidates with the nonces as gaps, and what it was
// made from.
struct RoundTemplate {
    std::shared_ptr<const ChainSnapshot> snapshot;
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

// MYFEE_PUB during the first myfee_minutes of each local hour (minute_of_hour
// gives it; null: the local clock) when myfee_on, else the miner's own key.
std::string reward_receiver(bool myfee_on, int myfee_minutes, int (*minute_of_hour)(), const std::string& own);

// Draws batch candidates' nonces (developer fee, reward, block, in that
// order for each) and keeps round.tmpl unless the snapshot's work, the
// proposer or the receiver changed or it is kTemplateMaxAgeMs old;
// timestamp_ms is a new template's timestamp.
void prepare_round(const std::shared_ptr<const ChainSnapshot>& snapshot, const std::string& proposer,
                   const std::string& receiver, uint64_t timestamp_ms, int64_t now_ms, size_t batch, Round& round);
