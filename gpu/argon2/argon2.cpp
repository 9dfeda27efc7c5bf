/*
 * Hashes Argon2 on the CPU. Engine checks a Config, derives the segment and lane lengths, and may
 * precompute the reference indexes of the data-independent segments. hash fills the first blocks
 * of each lane from H0, then fills every (pass, slice) in order, two lanes at a time, then XORs
 * each lane's last block into the tag. Words inside memory blocks are placed by stored_pos, so
 * every copy into or out of memory goes through it. The Simd chosen at construction picks the fill
 * routine.
 */
#include "gpu/argon2/argon2.h"

#include <algorithm>
#include <cstring>

#include "gpu/argon2/blake2b.h"
#include "gpu/argon2/fill.h"

namespace zembrel::argon2 {

// Any value other than Avx512 or Avx2 is named "scalar".
const char* simd_name(Simd s) {
    switch (s) {
        case Simd::Avx512: return "avx512";
        case Simd::Avx2: return "avx2";
        default: return "scalar";
    }
}

// out is left untouched when no name matches.
bool parse_simd(const std::string& name, Simd& out) {
    for (Simd s : {Simd::Scalar, Simd::Avx2, Simd::Avx512}) {
        if (name == simd_name(s)) {
            out = s;
            return true;
        }
    }
    return false;
}

bool simd_supported(Simd s) {
    // Initialises the CPU feature data that __builtin_cpu_supports reads.
    __builtin_cpu_init();
    switch (s) {
        case Simd::Avx512: return __builtin_cpu_supports("avx512f");
        case Simd::Avx2: return __builtin_cpu_supports("avx2");
        default: return true;
    }
}

// Tries the widest path first; scalar needs no CPU feature and is the fallback.
Simd best_simd() {
    for (Simd s : {Simd::Avx512, Simd::Avx2})
        if (simd_supported(s)) return s;
    return Simd::Scalar;
}

namespace {

// Each failed check throws at once, so only the first broken rule is reported.
void check_config(const Config& c) {
    auto fail = [](const std::string& m) { throw ParamError("argon2: " + m); };
    if (c.type != Type::D && c.type != Type::I && c.type != Type::ID) fail("unknown type");
    if (c.version != 0x10 && c.version != 0x13) fail("version must be 0x10 or 0x13");
    if (c.tag_len < 4) fail("tag length must be at least 4 bytes");
    if (c.t_cost < 1) fail("time cost must be at least 1");
    if (c.lanes < 1 || c.lanes > 0xFFFFFF) fail("lanes must be between 1 and 2^24-1");
    // For example, 4 lanes need m_cost_kib of at least 32.
    if (uint64_t(c.m_cost_kib) < 8ULL * c.lanes) fail("memory must be at least 8 KiB per lane");
    if (c.salt.size() < 8) fail("salt must be at least 8 bytes");
}

}  // namespace

Engine::Engine(const Config& cfg, Simd simd, bool precompute) : cfg_(cfg), simd_(simd) {
    check_config(cfg_);
    if (!simd_supported(simd_)) throw ParamError(std::string("argon2: this CPU cannot run ") + simd_name(simd_));
    // Rounds down, so spare KiB go unused: m_cost 1000 with 3 lanes gives segment 83, lane 332 and
    // 996 blocks in all. lanes*4 stays below 2^26, so it cannot overflow.
    segment_length_ = cfg_.m_cost_kib / (cfg_.lanes * 4);
    lane_length_ = segment_length_ * 4;
    if (precompute) {
        // Laid out as (pass*4 + slice)*lanes + lane; entries of data-dependent segments stay
        // empty.
        precomputed_.resize(size_t(cfg_.t_cost) * 4 * cfg_.lanes);
        for (uint32_t pass = 0; pass < cfg_.t_cost; ++pass)
            for (uint32_t slice = 0; slice < 4; ++slice)
                if (data_independent(pass, slice))
                    for (uint32_t lane = 0; lane < cfg_.lanes; ++lane) {
                        auto& v = precomputed_[(size_t(pass) * 4 + slice) * cfg_.lanes + lane];
                        v.resize(segment_length_);
                        generate_refs(pass, slice, lane, v.data());
                    }
    }
}

bool Engine::data_independent(uint32_t pass, uint32_t slice) const {
    return cfg_.type == Type::I || (cfg_.type == Type::ID && pass == 0 && slice < 2);
}

void Engine::generate_refs(uint32_t pass, uint32_t slice, uint32_t lane, uint32_t* out) const {
    SegmentJob j{};
    j.lane_length = lane_length_;
    j.segment_length = segment_length_;
    j.lanes = cfg_.lanes;
    j.pass = pass;
    j.slice = slice;
    j.lane = lane;
    Block zero{}, input{}, addresses{};
    // The input block carries pass, lane, slice, total blocks, passes and type, and word 6 is a
    // counter.
    const uint64_t words[7] = {pass, lane, slice, memory_blocks(), cfg_.t_cost, uint64_t(cfg_.type), 0};
    for (int w = 0; w < 7; ++w) input.v[stored_pos(w)] = words[w];
    // In pass 0, slice 0, blocks 0 and 1 of each lane come from init_lanes, so their entries are
    // just set to 0.
    const uint32_t start = (pass == 0 && slice == 0) ? 2 : 0;
    for (uint32_t i = 0; i < segment_length_; ++i) {
        // Each address block gives 128 words, one per index, so a new one is made every 128
        // indexes; the counter is raised first, so the first block uses 1.
        if (i == 0 || i % 128 == 0) {
            // Address blocks: G(0, G(0, input)) with a running counter.
            ++input.v[stored_pos(6)];
            Block tmp;
            compress_scalar(zero, input, tmp, false);
            compress_scalar(zero, tmp, addresses, false);
        }
        out[i] = i < start ? 0 : ref_block_index(j, i, addresses.v[stored_pos(i % 128)]);
    }
}

// Parameters and the password length are fed as little-endian 32-bit words; their order fixes H0.
Blake2b h0_prefix(const Config& cfg, size_t pwd_len) {
    Blake2b h(kH0Bytes);
    h.update_le32(cfg.lanes);
    h.update_le32(cfg.tag_len);
    h.update_le32(cfg.m_cost_kib);
    h.update_le32(cfg.t_cost);
    h.update_le32(cfg.version);
    h.update_le32(uint32_t(cfg.type));
    // The length is cut to 32 bits.
    h.update_le32(static_cast<uint32_t>(pwd_len));
    return h;
}

// Each field's length goes in before its bytes, so an empty field still adds a zero length.
void h0_finish(const Config& cfg, Blake2b& h, uint8_t* h0) {
    h.update_le32(static_cast<uint32_t>(cfg.salt.size()));
    h.update(cfg.salt.data(), cfg.salt.size());
    h.update_le32(static_cast<uint32_t>(cfg.secret.size()));
    h.update(cfg.secret.data(), cfg.secret.size());
    h.update_le32(static_cast<uint32_t>(cfg.ad.size()));
    h.update(cfg.ad.data(), cfg.ad.size());
    h.final(h0);
}

// Builds the same bytes, in the same order, that h0_finish feeds the hash.
std::string h0_finish_bytes(const Config& cfg) {
    std::string out;
    auto le32 = [&](size_t v) {
        for (int b = 0; b < 4; ++b) out += char(uint8_t(v >> (8 * b)));
    };
    for (const std::vector<uint8_t>* part : {&cfg.salt, &cfg.secret, &cfg.ad}) {
        le32(part->size());
        out.append(part->begin(), part->end());
    }
    return out;
}

void compute_h0(const Config& cfg, const void* pwd, size_t pwd_len, uint8_t* h0) {
    Blake2b h = h0_prefix(cfg, pwd_len);
    h.update(pwd, pwd_len);
    h0_finish(cfg, h, h0);
}

void Engine::initial_blocks(const uint8_t* h0_in, uint64_t* out) const {
    // Eight extra bytes after H0 hold the block index k (bytes 64–67) and the lane (68–71), both
    // little-endian.
    uint8_t h0[kH0Bytes + 8];
    std::memcpy(h0, h0_in, kH0Bytes);
    for (uint32_t lane = 0; lane < cfg_.lanes; ++lane) {
        for (uint32_t k = 0; k < 2; ++k) {
            for (int b = 0; b < 4; ++b) {
                h0[64 + b] = uint8_t(k >> (8 * b));
                h0[68 + b] = uint8_t(lane >> (8 * b));
            }
            // x86-64 is little-endian: the bytes are the words.
            blake2b_long(reinterpret_cast<uint8_t*>(out + (size_t(lane) * 2 + k) * kBlockWords), kBlockBytes, h0,
                         sizeof h0);
        }
    }
}

void Engine::init_lanes(const uint8_t* h0, Block* memory) const {
    // Built in natural word order first, then each word is moved to its stored_pos in memory.
    std::vector<uint64_t> natural(size_t(cfg_.lanes) * 2 * kBlockWords);
    initial_blocks(h0, natural.data());
    for (uint32_t lane = 0; lane < cfg_.lanes; ++lane)
        for (uint32_t k = 0; k < 2; ++k) {
            const uint64_t* src = natural.data() + (size_t(lane) * 2 + k) * kBlockWords;
            // Block k of a lane sits at lane*lane_length_ + k.
            Block& dst = memory[size_t(lane) * lane_length_ + k];
            for (uint32_t w = 0; w < kBlockWords; ++w) dst.v[stored_pos(w)] = src[w];
        }
}

const uint32_t* Engine::independent_refs(uint32_t pass, uint32_t slice, uint32_t lane) const {
    // Null when indexes were not precomputed or the segment depends on data; fill_segments then
    // generates them itself.
    if (precomputed_.empty() || !data_independent(pass, slice)) return nullptr;
    return precomputed_[(size_t(pass) * 4 + slice) * cfg_.lanes + lane].data();
}

void Engine::fill_segments(Block* memory, uint32_t pass, uint32_t slice, uint32_t first_lane, uint32_t lane_count,
                           uint32_t* scratch) const {
    // Only two jobs fit, so lane_count must be 1 or 2.
    SegmentJob jobs[2];
    for (uint32_t k = 0; k < lane_count; ++k) {
        SegmentJob& j = jobs[k];
        j.memory = memory;
        j.lane_length = lane_length_;
        j.segment_length = segment_length_;
        j.lanes = cfg_.lanes;
        j.pass = pass;
        j.slice = slice;
        j.lane = first_lane + k;
        j.start_index = (pass == 0 && slice == 0) ? 2 : 0;
        // Version 0x13 XORs into the old block on later passes; 0x10 overwrites it.
        j.xor_into_old = cfg_.version == 0x13 && pass > 0;
        j.refs = nullptr;
        if (data_independent(pass, slice)) {
            if (!precomputed_.empty()) {
                j.refs = independent_refs(pass, slice, j.lane);
            } else {
                // Each lane gets its own half of scratch, which holds 2*segment_length_ words.
                uint32_t* out = scratch + size_t(k) * segment_length_;
                generate_refs(pass, slice, j.lane, out);
                j.refs = out;
            }
        }
    }
    const int count = static_cast<int>(lane_count);
    switch (simd_) {
        case Simd::Avx512: fill_segments_avx512(jobs, count); break;
        case Simd::Avx2: fill_segments_avx2(jobs, count); break;
        default: fill_segments_scalar(jobs, count); break;
    }
}

void Engine::tag_from_last_blocks(const uint64_t* last, uint8_t* tag) const {
    uint64_t acc[kBlockWords];
    std::memcpy(acc, last, sizeof acc);
    // Lane 0's block is copied first, and every other lane is XORed onto it.
    for (uint32_t lane = 1; lane < cfg_.lanes; ++lane)
        for (size_t w = 0; w < kBlockWords; ++w) acc[w] ^= last[size_t(lane) * kBlockWords + w];
    blake2b_long(tag, cfg_.tag_len, acc, sizeof acc);
}

void Engine::finalize(const Block* memory, uint8_t* tag) const {
    std::vector<uint64_t> last(size_t(cfg_.lanes) * kBlockWords);
    for (uint32_t lane = 0; lane < cfg_.lanes; ++lane) {
        // The last block of a lane is at lane*lane_length_ + lane_length_ - 1.
        const Block& b = memory[size_t(lane) * lane_length_ + lane_length_ - 1];
        for (uint32_t w = 0; w < kBlockWords; ++w) last[size_t(lane) * kBlockWords + w] = b.v[stored_pos(w)];
    }
    tag_from_last_blocks(last.data(), tag);
}

void Engine::hash(const void* pwd, size_t pwd_len, Block* memory, uint8_t* tag, uint32_t* scratch) const {
    uint8_t h0[kH0Bytes];
    compute_h0(cfg_, pwd, pwd_len, h0);
    hash(h0, memory, tag, scratch);
}

void Engine::hash(const uint8_t* h0, Block* memory, uint8_t* tag, uint32_t* scratch) const {
    init_lanes(h0, memory);
    // Every slice finishes before the next begins. With 3 lanes, each slice fills lanes 0 and 1
    // together, then lane 2 alone.
    for (uint32_t pass = 0; pass < cfg_.t_cost; ++pass)
        for (uint32_t slice = 0; slice < 4; ++slice)
            for (uint32_t lane = 0; lane < cfg_.lanes; lane += 2)
                fill_segments(memory, pass, slice, lane, std::min<uint32_t>(2, cfg_.lanes - lane), scratch);
    finalize(memory, tag);
}

std::vector<uint8_t> hash_once(const Config& cfg, const void* pwd, size_t pwd_len, Simd simd) {
    // Precompute is off because the indexes would serve a single hash.
    Engine e(cfg, simd, false);
    std::vector<Block> memory(e.memory_blocks());
    std::vector<uint32_t> scratch(e.scratch_words());
    std::vector<uint8_t> tag(cfg.tag_len);
    e.hash(pwd, pwd_len, memory.data(), tag.data(), scratch.data());
    return tag;
}

std::vector<uint8_t> hash_once_from_h0(const Config& cfg, const uint8_t* h0, Simd simd) {
    Engine e(cfg, simd, false);
    std::vector<Block> memory(e.memory_blocks());
    std::vector<uint32_t> scratch(e.scratch_words());
    std::vector<uint8_t> tag(cfg.tag_len);
    e.hash(h0, memory.data(), tag.data(), scratch.data());
    return tag;
}

}  // namespace zembrel::argon2
