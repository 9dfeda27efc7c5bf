// The independent Argon2id every device is checked against (libargon2), and
// the candidates of a mining round to check it on.
#pragma once

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/hex.h"
#include "chain/protocol.h"
#include "gpu/hashing/password_template.h"

inline std::string oracle_pow_tag(const std::string& password) {
    uint8_t tag[kPowTagBytes];
    EXPECT_EQ(argon2id_hash_raw(kPowTimeCost, kPowMemoryKiB, kPowLanes, password.data(), password.size(), kPowSalt,
                                kPowSaltBytes, tag, sizeof tag),
              ARGON2_OK);
    return hexLower(tag, sizeof tag);
}

// n candidates that differ in two numbers, as a round's block texts do;
// rounds of other seeds have other numbers, so a batch's tags handed back
// for another batch show.
struct Candidates {
    Candidates(const zembrel::gpu::PasswordTemplate& tmpl, uint64_t seed, size_t n) : tmpl(tmpl) {
        for (size_t i = 0; i < n; ++i) {
            numbers.push_back(seed * 1000 + i);
            numbers.push_back(kBlockNonceLimit - 1 - seed * 7 - i);
        }
    }
    std::vector<std::string> expected() const {
        std::vector<std::string> tags;
        for (size_t i = 0; i < numbers.size() / 2; ++i) tags.push_back(oracle_pow_tag(tmpl.password(&numbers[2 * i])));
        return tags;
    }
    const zembrel::gpu::PasswordTemplate& tmpl;
    std::vector<uint64_t> numbers;
};

inline const zembrel::gpu::PasswordTemplate& round_template() {
    static const zembrel::gpu::PasswordTemplate t({"{\"height\":7,\"nonce\":", ",\"txs\":[{\"nonce\":", "}]}"});
    return t;
}

// Rounds hashed as a worker hashes them, the next staged and started before
// the oldest is waited for: each batch's tags must be its own, whatever ran
// beside it.
template <class Hasher>
void expect_batches_in_flight_hash_right(Hasher& h, const std::vector<Candidates>& rounds, const std::string& what) {
    std::vector<std::string> out;
    h.stage_batch(rounds[0].tmpl, rounds[0].numbers);
    h.start_staged();
    for (size_t k = 1; k <= rounds.size(); ++k) {
        if (k < rounds.size()) {
            h.stage_batch(rounds[k].tmpl, rounds[k].numbers);
            h.start_staged();
        }
        h.finish_batch(out);
        EXPECT_EQ(out, rounds[k - 1].expected()) << "batch " << k - 1 << " " << what;
    }
}
