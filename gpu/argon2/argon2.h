// Argon2 (RFC 9106), versions 0x10 and 0x13, all three types, any parameters
// the RFC allows. Hashing is split so callers can schedule it: init_lanes,
// then fill_segment for every (pass, slice, lane) in order (the lanes of one
// slice are independent), then finalize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "chain/protocol.h"
#include "gpu/argon2/blake2b.h"

namespace zembrel::argon2 {

enum class Type : int { D = 0, I = 1, ID = 2 };

enum class Simd { Scalar, Avx2, Avx512 };
const char* simd_name(Simd s);
// Parses "scalar", "avx2", "avx512"; false for anything else.
bool parse_simd(const std::string& name, Simd& out);
// The widest path this CPU and OS can run.
Simd best_simd();
bool simd_supported(Simd s);

constexpr size_t kBlockBytes = 1024;
constexpr size_t kBlockWords = 128;

struct alignas(64) Block {
    uint64_t v[kBlockWords];
};

// Any parameters RFC 9106 allows; by default the chain's proof of work
// (without its salt: gpu/hashing/reference_hash.h's pow_config() has the whole of it).
struct Config {
    Type type = Type::ID;
    uint32_t version = 0x13;
    uint32_t tag_len = kPowTagBytes;
    uint32_t t_cost = kPowTimeCost;
    uint32_t m_cost_kib = kPowMemoryKiB;
    uint32_t lanes = kPowLanes;
    std::vector<uint8_t> salt, secret, ad;
};

// Thrown for parameters the RFC does not allow.
class ParamError : public std::exception {
public:
    explicit ParamError(std::string m) : msg_(std::move(m)) {}
    const char* what() const noexcept override { return msg_.c_str(); }

private:
    std::string msg_;
};

// H0, the 64-byte digest every hash starts from, in two steps for passwords
// that share a long prefix: h0_prefix is the state after the parameters and
// the password's length (so it depends on that length); the caller then adds
// the password bytes, and h0_finish adds salt, secret and associated data.
constexpr size_t kH0Bytes = 64;
Blake2b h0_prefix(const Config& cfg, size_t pwd_len);
void h0_finish(const Config& cfg, Blake2b& state, uint8_t* h0);
void compute_h0(const Config& cfg, const void* pwd, size_t pwd_len, uint8_t* h0);
// The bytes h0_finish adds, for those who finish H0 elsewhere.
std::string h0_finish_bytes(const Config& cfg);

class Engine {
public:
    // precompute: generate the data-independent reference indexes once here
    // and share them by every hash, instead of per segment per hash.
    Engine(const Config& cfg, Simd simd, bool precompute);

    size_t memory_blocks() const { return size_t(lane_length_) * cfg_.lanes; }
    uint32_t lanes() const { return cfg_.lanes; }
    uint32_t passes() const { return cfg_.t_cost; }
    const Config& config() const { return cfg_; }
    Simd simd() const { return simd_; }

    void init_lanes(const uint8_t* h0, Block* memory) const;
    // Fills lane_count (1 or 2) consecutive lanes of one slice; two lanes are
    // interleaved, which is faster than one after the other. scratch holds
    // scratch_words() entries (used when indexes are not precomputed).
    void fill_segments(Block* memory, uint32_t pass, uint32_t slice, uint32_t first_lane, uint32_t lane_count,
                       uint32_t* scratch) const;
    size_t scratch_words() const { return 2 * size_t(segment_length_); }
    void finalize(const Block* memory, uint8_t* tag) const;

    // For devices that keep blocks in the RFC's natural word order:
    // out gets blocks 0 and 1 of every lane, lane after lane (lanes*2*128 words).
    void initial_blocks(const uint8_t* h0, uint64_t* out) const;
    // The tag from the last block of every lane (lanes*128 words, natural order).
    void tag_from_last_blocks(const uint64_t* last, uint8_t* tag) const;
    // Precomputed reference indexes of a data-independent segment, or null.
    const uint32_t* independent_refs(uint32_t pass, uint32_t slice, uint32_t lane) const;
    uint32_t lane_length() const { return lane_length_; }
    uint32_t segment_length() const { return segment_length_; }

    // The whole hash on the calling thread, from H0 or from the password.
    void hash(const uint8_t* h0, Block* memory, uint8_t* tag, uint32_t* scratch) const;
    void hash(const void* pwd, size_t pwd_len, Block* memory, uint8_t* tag, uint32_t* scratch) const;

private:
    bool data_independent(uint32_t pass, uint32_t slice) const;
    void generate_refs(uint32_t pass, uint32_t slice, uint32_t lane, uint32_t* out) const;

    Config cfg_;
    Simd simd_;
    uint32_t lane_length_;
    uint32_t segment_length_;
    // [pass][slice][lane] -> segment_length_ absolute block indexes, or empty.
    std::vector<std::vector<uint32_t>> precomputed_;
};

// One-shot convenience: the tag of pwd under cfg, or of the password H0 was
// computed from.
std::vector<uint8_t> hash_once(const Config& cfg, const void* pwd, size_t pwd_len, Simd simd = best_simd());
std::vector<uint8_t> hash_once_from_h0(const Config& cfg, const uint8_t* h0, Simd simd = best_simd());

}  // namespace zembrel::argon2
