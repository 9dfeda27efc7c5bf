// Our Argon2 against the RFC's vector, a known-answer file made with
// libargon2, and libargon2 itself on random inputs, on every SIMD path the
// CPU has and every scheduling of the CPU device.
#include "gpu/argon2/argon2.h"
#include "gpu/hashing/reference_hash.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "chain/hex.h"
#include "gpu/cpu/cpu_backend.h"
#include "gpu/hashing/gpu_hasher.h"

namespace {

using namespace zembrel;

std::vector<argon2::Simd> simd_paths() {
    std::vector<argon2::Simd> out;
    for (auto s : {argon2::Simd::Scalar, argon2::Simd::Avx2, argon2::Simd::Avx512})
        if (argon2::simd_supported(s)) out.push_back(s);
    return out;
}

// The miner's own parameters: the rejection cases start from these, so each case breaks exactly
// one rule.
argon2::Config miner_config() { return zembrel::gpu::pow_config(); }

// Lowercase hex, the form the RFC tag and the known-answer file are compared in.
std::string hex(const std::vector<uint8_t>& v) { return hexLower(v.data(), v.size()); }

// The password holds the raw bytes decoded from the file's hex; the tag stays as hex text.
struct Kat {
    std::string password;
    std::string tag;
};

// The file holds whitespace-separated pairs of hex password and hex tag. "-" stands for an empty
// password, which >> cannot read as a token. Reading stops at the first pair that fails, and a
// missing file yields an empty list.
std::vector<Kat> load_kat() {
    std::ifstream in(ZEMBREL_TEST_DATA "/argon2id_kat.txt");
    std::vector<Kat> out;
    std::string pw_hex, tag;
    while (in >> pw_hex >> tag) {
        if (pw_hex == "-") pw_hex.clear();
        const auto bytes = hexToBytes(pw_hex);
        out.push_back({std::string(bytes.begin(), bytes.end()), tag});
    }
    return out;
}

TEST(Argon2, Rfc9106Argon2idVectorOnEveryPath) {
    argon2::Config c;
    c.type = argon2::Type::ID;
    c.t_cost = 3;
    c.m_cost_kib = 32;
    c.lanes = 4;
    c.salt.assign(16, 0x02);
    c.secret.assign(8, 0x03);
    c.ad.assign(12, 0x04);
    const std::vector<uint8_t> pwd(32, 0x01);
    // The expected tag is 64 hex characters, so Config's default tag_len and version must give the
    // RFC's 32-byte v0x13 tag.
    for (auto s : simd_paths())
        EXPECT_EQ(hex(argon2::hash_once(c, pwd.data(), pwd.size(), s)),
                  "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659")
            << argon2::simd_name(s);
}

// Each case edits one field of a valid config, and building an Engine from it must throw
// ParamError.
TEST(Argon2, RejectsParametersTheRfcForbids) {
    const struct {
        const char* what;
        void (*edit)(argon2::Config&);
    } cases[] = {
        {"short salt", [](argon2::Config& c) { c.salt.resize(7); }},
        {"zero passes", [](argon2::Config& c) { c.t_cost = 0; }},
        {"zero lanes", [](argon2::Config& c) { c.lanes = 0; }},
        {"memory below 8 KiB per lane", [](argon2::Config& c) { c.m_cost_kib = 15; }},
        {"short tag", [](argon2::Config& c) { c.tag_len = 3; }},
        {"unknown version", [](argon2::Config& c) { c.version = 0x12; }},
    };
    for (const auto& cs : cases) {
        // A fresh copy for each case, so one case's edit never carries into the next.
        argon2::Config c = miner_config();
        cs.edit(c);
        EXPECT_THROW(argon2::Engine(c, argon2::Simd::Scalar, false), argon2::ParamError) << cs.what;
    }
}

// Every SIMD path x precompute x bySegment x 1 and 2 threads, through the
// device layer as the miner uses it.
TEST(Argon2, KnownAnswersOnEveryConfiguration) {
    const std::vector<Kat> kat = load_kat();
    // Guards against a missing or cut-short file, which would leave the loops below with nothing
    // to check.
    ASSERT_GE(kat.size(), 16u);
    std::vector<std::string> passwords, tags;
    for (const auto& k : kat) passwords.push_back(k.password);
    for (auto s : simd_paths())
        for (const char* threads : {"1", "2"})
            for (bool precompute : {false, true})
                for (bool by_segment : {false, true}) {
                    // The CPU back end takes its SIMD path and thread count from these variables.
                    // They are set before make_cpu_backend, and overwrite 1 replaces the previous
                    // combination's values.
                    setenv("CPU_SIMD", argon2::simd_name(s), 1);
                    setenv("CPU_THREADS", threads, 1);
                    std::vector<std::unique_ptr<gpu::Backend>> backends;
                    backends.push_back(gpu::make_cpu_backend());
                    gpu::GlobalContext ctx(std::move(backends));
                    GpuHasher h(&ctx.getAllDevices()[0], by_segment, precompute);
                    h.init(ctx);
                    // Fills tags in the order of passwords; tags is reused, so each combination
                    // overwrites the last one's answers.
                    h.hash_batch(passwords, tags);
                    for (size_t i = 0; i < kat.size(); ++i)
                        EXPECT_EQ(tags[i], kat[i].tag) << argon2::simd_name(s) << " threads=" << threads
                                                       << " precompute=" << precompute
                                                       << " bySegment=" << by_segment << " password #" << i;
                }
    // Cleared so later tests get the CPU back end's own choice.
    unsetenv("CPU_SIMD");
    unsetenv("CPU_THREADS");
}

// The processor's check of a GPU's hit hashes a block's text piece by piece
// (a block is as large as the mempool's text): split anywhere, empty pieces
// included, it is the known answer of the whole text.
TEST(Argon2, ThePowHashOfATextInPiecesIsItsKnownAnswer) {
    for (const Kat& k : load_kat()) {
        const std::string& pw = k.password;
        // For a 32-byte password the cut at pw.size() / 3 is 10, so the pieces are 10, 0 and 22
        // bytes. Cuts 0 and pw.size() put an empty piece first or last, and an empty piece always
        // sits in the middle.
        for (size_t cut : {size_t(0), pw.size() / 3, pw.size()}) {
            // The total length is given up front, and the callback hands the text over through
            // part in any number of pieces.
            const std::string got = gpu::cpu_pow_hash(pw.size(), [&](const auto& part) {
                part(std::string_view(pw).substr(0, cut));
                part(std::string_view());
                part(std::string_view(pw).substr(cut));
            });
            EXPECT_EQ(got, k.tag) << "cut at " << cut << " of " << pw.size();
        }
    }
}

// Random parameters and inputs against libargon2. The seed is printed and
// ZEMBREL_TEST_SEED replays a run.
TEST(Argon2, RandomisedAgainstLibargon2) {
    const char* env_seed = std::getenv("ZEMBREL_TEST_SEED");
    // Read as decimal; a value that does not parse becomes seed 0.
    const uint64_t seed = env_seed ? std::strtoull(env_seed, nullptr, 10) : std::random_device{}();
    std::cout << "[ seed     ] ZEMBREL_TEST_SEED=" << seed << "\n";
    std::mt19937_64 rng(seed);
    // Inclusive on both ends: pick(1, 5) yields 1 to 5.
    auto pick = [&](uint64_t lo, uint64_t hi) { return lo + rng() % (hi - lo + 1); };
    auto bytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& b : v) b = static_cast<uint8_t>(rng());
        return v;
    };
    for (int round = 0; round < 64; ++round) {
        argon2::Config c;
        // The same number is cast to argon2_type for libargon2 at its call, so the two
        // enumerations are taken to number the types alike.
        c.type = static_cast<argon2::Type>(pick(0, 2));
        c.version = pick(0, 1) ? 0x13 : 0x10;
        c.lanes = static_cast<uint32_t>(pick(1, 5));
        // At least 8 KiB per lane: with 5 lanes, 40 to 2048 KiB.
        c.m_cost_kib = static_cast<uint32_t>(pick(8 * c.lanes, 2048));
        c.t_cost = static_cast<uint32_t>(pick(1, 3));
        // Tags of 4 to 100 bytes, covering lengths past 64 bytes, where Argon2's variable-length
        // hash chains Blake2b outputs.
        c.tag_len = static_cast<uint32_t>(pick(4, 100));
        c.salt = bytes(pick(8, 40));
        // In about half the rounds the secret is empty; an empty secret or ad reaches libargon2 as
        // a null pointer with length 0.
        c.secret = bytes(pick(0, 1) ? pick(1, 32) : 0);
        c.ad = bytes(pick(0, 1) ? pick(1, 32) : 0);
        // Up to 300 bytes, the empty password included.
        const std::vector<uint8_t> pwd = bytes(pick(0, 300));

        std::vector<uint8_t> expected(c.tag_len);
        argon2_context ref{};
        ref.out = expected.data();
        ref.outlen = c.tag_len;
        ref.pwd = const_cast<uint8_t*>(pwd.data());
        ref.pwdlen = static_cast<uint32_t>(pwd.size());
        ref.salt = c.salt.data();
        ref.saltlen = static_cast<uint32_t>(c.salt.size());
        ref.secret = c.secret.empty() ? nullptr : c.secret.data();
        ref.secretlen = static_cast<uint32_t>(c.secret.size());
        ref.ad = c.ad.empty() ? nullptr : c.ad.data();
        ref.adlen = static_cast<uint32_t>(c.ad.size());
        ref.t_cost = c.t_cost;
        ref.m_cost = c.m_cost_kib;
        // One thread per lane; the tag does not depend on the thread count.
        ref.lanes = ref.threads = c.lanes;
        ref.version = c.version;
        // libargon2's tag for these inputs is the expected answer for every SIMD path below.
        ASSERT_EQ(argon2_ctx(&ref, static_cast<argon2_type>(c.type)), ARGON2_OK);

        for (auto s : simd_paths()) {
            // The third argument alternates with the round, so both of its settings meet random
            // parameters.
            argon2::Engine e(c, s, round % 2 == 0);
            // Memory and scratch are allocated by the caller at the sizes the engine reports for
            // this config.
            std::vector<argon2::Block> memory(e.memory_blocks());
            std::vector<uint32_t> scratch(e.scratch_words());
            std::vector<uint8_t> tag(c.tag_len);
            e.hash(pwd.data(), pwd.size(), memory.data(), tag.data(), scratch.data());
            EXPECT_EQ(hex(tag), hex(expected))
                << "seed " << seed << " round " << round << " " << argon2::simd_name(s) << " type "
                << int(c.type) << " v" << std::hex << c.version << std::dec << " m=" << c.m_cost_kib
                << " t=" << c.t_cost << " p=" << c.lanes;
        }
    }
}

}  // namespace
