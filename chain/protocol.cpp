/*
 * Computes a block's reward from its height and splits it into the developer fee and the miner's
 * part.
 */
#include "chain/protocol.h"

#include <algorithm>
#include <cmath>

const std::string DEV_WALLET_JS = ZEMBREL_DEV_WALLET;
const std::string MYFEE_PUB = ZEMBREL_MYFEE_PUB;

RewardSplit reward_split(uint64_t height) {
    // Extended precision as the chain computes it, so amounts match the node's.
    const long double h = static_cast<long double>(height);
    // Decays from 10,000,000 at height 0, and adding 0.5 before truncating rounds to nearest:
    // height 0 gives dev 700,000 and miner 9,300,000.
    const uint64_t reward = static_cast<uint64_t>(10000000.0L * std::exp(h * -0.000001L) + 0.5L);
    const uint64_t dev = static_cast<uint64_t>(std::llround(static_cast<double>(reward * kDevFeeShare)));
    RewardSplit r;
    r.reward = reward;
    r.dev = std::min(dev, reward);
    r.miner = reward - r.dev;
    return r;
}
