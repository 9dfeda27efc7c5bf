// The templated hashing path against the plain one and libargon2, for any
// hasher: the shared-prefix H0 must give exactly the tags the whole passwords give.
#pragma once

#include <argon2.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/hex.h"
#include "chain/protocol.h"
#include "gpu/hashing/gpu_hasher.h"

inline void expect_template_hashes_equal_plain_ones(GpuHasher& hasher) {
    // A first piece spanning many BLAKE2b blocks, numbers of every length,
    // and two templates whose passwords have the same lengths (a cached
    // prefix state of one must never serve the other).
    const std::string long_piece = std::string(1000, 'x') + "{\"timestamp\":1,";
    const std::vector<uint64_t> numbers = {0, 7, 123456, 999999, 10, 99, 999999999, 5, 0, UINT64_MAX, 1, 2};
    // The last one has the same bytes as the first, with most of its first
    // piece in shared parts.
    const auto part = [](const std::string& text) { return std::make_shared<const std::string>(text); };
    const zembrel::gpu::PasswordTemplate templates[] = {
        zembrel::gpu::PasswordTemplate({long_piece, ",a\"", "", "}\n"}),
        zembrel::gpu::PasswordTemplate({std::string(long_piece.size(), 'y'), ",a\"", "", "}\n"}),
        zembrel::gpu::PasswordTemplate({std::string(), ",a\"", "", "}\n"}),
        zembrel::gpu::PasswordTemplate({part(long_piece.substr(0, 5)), part(long_piece.substr(5, 900))},
                                       {long_piece.substr(905), ",a\"", "", "}\n"}),
    };
    std::vector<std::vector<std::string>> tags_of;
    for (const zembrel::gpu::PasswordTemplate& t : templates) {
        std::string first;
        for (const auto& p : t.head()) first += *p;
        first += t.pieces()[0];
        std::vector<std::string> plain_passwords;
        for (size_t i = 0; i < numbers.size() / 3; ++i) plain_passwords.push_back(t.password(&numbers[3 * i]));
        std::vector<std::string> templated, plain;
        hasher.hash_batch(t, numbers, templated);
        hasher.hash_batch(plain_passwords, plain);
        ASSERT_EQ(templated.size(), numbers.size() / 3);
        EXPECT_EQ(templated, plain) << "first piece of " << first.size() << " bytes";
        uint8_t tag[kPowTagBytes];
        ASSERT_EQ(argon2id_hash_raw(kPowTimeCost, kPowMemoryKiB, kPowLanes, plain_passwords[3].data(),
                                    plain_passwords[3].size(), kPowSalt, kPowSaltBytes, tag, kPowTagBytes),
                  ARGON2_OK);
        EXPECT_EQ(templated[3], hexLower(tag, 32));
        // Again with the same template: the cached prefix states are used.
        std::vector<std::string> again;
        hasher.hash_batch(t, numbers, again);
        EXPECT_EQ(again, templated);
        tags_of.push_back(templated);
    }
    EXPECT_EQ(tags_of.back(), tags_of.front());
}
