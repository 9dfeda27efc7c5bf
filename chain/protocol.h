// The chain's protocol constants and rules as the miner applies them: the
// proof-of-work parameters, the block reward and its developer fee, the
// MyFee window and the nonce ranges. The node checks every block against the
// same values, so they live in one place and nothing else spells them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Compiled-in keys, compressed secp256k1 public keys in 66 lower-case hex
// characters. The build sets them (ZEMBREL_DEV_WALLET, ZEMBREL_MYFEE_PUB) so
// a fork of the chain can rebuild without code changes.
extern const std::string DEV_WALLET_JS;
extern const std::string MYFEE_PUB;

// Argon2id version 1.3 over the canonical block text.
constexpr char kPowSalt[] = "vodivoz-argon2-salt";
constexpr size_t kPowSaltBytes = sizeof kPowSalt - 1;  // no terminating zero
constexpr uint32_t kPowTimeCost = 1;
constexpr uint32_t kPowMemoryKiB = 16384;  // 16 MiB per hash
constexpr uint32_t kPowLanes = 2;
constexpr uint32_t kPowTagBytes = 32;
constexpr size_t kPowMemoryBytes = size_t(kPowMemoryKiB) * 1024;

// Every block pays this share of its reward to DEV_WALLET_JS.
constexpr long double kDevFeeShare = 0.07L;
// The reward of a block found in the first minutes of each local hour goes
// to MYFEE_PUB, unless the operator turns the window off (--goida).
constexpr int kMyFeeMinutes = 5;

// Nonce ranges. The block nonce (below 10^9) is what the proof of work
// searches; the two added transactions carry nonces below 10^6 so that two
// candidates of one round also differ in their transactions. Each keeps the
// digits of a candidate's text short and bounded: a template knows the
// largest text a round can give.
constexpr uint64_t kBlockNonceLimit = 1000000000;
constexpr uint64_t kTxNonceLimit = 1000000;

struct RewardSplit {
    uint64_t reward, dev, miner;
};
// The reward of the block at this height and its developer-fee and miner
// parts, computed in extended precision as the node computes them.
RewardSplit reward_split(uint64_t height);
