#include "gpu/kernel_unit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zembrel::gpu {

const char* KernelUnit::selfTestPassword() { return "zembrel device self-test"; }

KernelUnit::KernelUnit(std::unique_ptr<KernelRuntime> runtime, const argon2::Config& cfg, size_t batch,
                       bool bySegment, bool precompute, std::string label)
    : rt_(std::move(runtime)),
      engine_(cfg, argon2::best_simd(), precompute && cfg.type == argon2::Type::ID),
      by_segment_(bySegment),
      use_refs_(precompute && cfg.type == argon2::Type::ID),
      label_(std::move(label)),
      batch_(batch),
      h0s_(batch * argon2::kH0Bytes),
      tags_(std::max<size_t>(batch, 1) * cfg.tag_len) {
    if (cfg.lanes > 8) throw std::runtime_error(label_ + ": the GPU kernel handles at most 8 lanes");
    const size_t lanes = cfg.lanes;
    const size_t per_hash = lanes * engine_.lane_length() * argon2::kBlockBytes;
    // Several buffers rather than one: drivers cap a single allocation (often
    // at a quarter of the card's memory).
    const size_t per_chunk = std::max<size_t>(1, rt_->maxAllocation() / per_hash);
    const size_t slots = std::max<size_t>(batch, 1);  // the self-test needs one
    for (size_t first = 0; first < slots; first += per_chunk) {
        Chunk c;
        c.first = first;
        c.count = std::min(per_chunk, slots - first);
        c.memory = rt_->allocate(c.count * per_hash);
        c.init = rt_->allocate(c.count * lanes * 2 * argon2::kBlockBytes);
        c.last = rt_->allocate(c.count * lanes * argon2::kBlockBytes);
        chunks_.push_back(c);
    }
    const size_t seg = engine_.segment_length();
    refs_ = rt_->allocate(use_refs_ ? lanes * 2 * seg * sizeof(uint32_t) : sizeof(uint32_t));
    if (use_refs_) {
        for (uint32_t lane = 0; lane < lanes; ++lane)
            for (uint32_t slice = 0; slice < 2; ++slice)
                rt_->write(refs_, (lane * 2 + slice) * seg * sizeof(uint32_t), engine_.independent_refs(0, slice, lane),
                           seg * sizeof(uint32_t));
    }
    rt_->finish();

    // A unit proves itself before it is trusted: a broken driver, kernel or
    // card must never mine with wrong hashes.
    const std::string pw = selfTestPassword();
    uint8_t h0[argon2::kH0Bytes];
    argon2::compute_h0(cfg, pw.data(), pw.size(), h0);
    enqueue(h0, 1);
    collect(1);
    const std::vector<uint8_t> expected = argon2::hash_once(cfg, pw.data(), pw.size());
    if (std::memcmp(expected.data(), tags_.data(), expected.size()) != 0)
        throw std::runtime_error(label_ + ": self-test failed: the device computed a wrong Argon2 tag");
}

void KernelUnit::setPrehash(size_t index, const uint8_t* h0) {
    std::memcpy(h0s_.data() + index * argon2::kH0Bytes, h0, argon2::kH0Bytes);
}

void KernelUnit::getHash(size_t index, void* hash) {
    const size_t len = engine_.config().tag_len;
    std::memcpy(hash, tags_.data() + index * len, len);
}

void KernelUnit::beginProcessing() { enqueue(h0s_.data(), batch_); }

void KernelUnit::endProcessing() { collect(batch_); }

void KernelUnit::enqueue(const uint8_t* h0s, size_t hashes) {
    const argon2::Config& cfg = engine_.config();
    const size_t lanes = cfg.lanes;
    const size_t init_words = lanes * 2 * argon2::kBlockWords;
    for (const Chunk& c : chunks_) {
        if (c.first >= hashes) break;
        const size_t n = std::min(c.count, hashes - c.first);
        staging_.resize(n * init_words);
        for (size_t i = 0; i < n; ++i)
            engine_.initial_blocks(h0s + (c.first + i) * argon2::kH0Bytes, staging_.data() + i * init_words);
        rt_->write(c.init, 0, staging_.data(), staging_.size() * sizeof(uint64_t));
        KernelRuntime::Launch l{};
        l.memory = c.memory;
        l.init = c.init;
        l.last = c.last;
        l.refs = refs_;
        l.hashes = static_cast<uint32_t>(n);
        l.lanes = cfg.lanes;
        l.lane_length = engine_.lane_length();
        l.segment_length = engine_.segment_length();
        l.passes = cfg.t_cost;
        l.type = static_cast<uint32_t>(cfg.type);
        l.version = cfg.version;
        l.use_refs = use_refs_ ? 1 : 0;
        for (uint32_t pass = 0; pass < cfg.t_cost; ++pass) {
            l.pass = pass;
            if (by_segment_) {
                for (uint32_t slice = 0; slice < 4; ++slice) {
                    l.slice_begin = slice;
                    l.slice_end = slice + 1;
                    rt_->launch(l);
                }
            } else {
                l.slice_begin = 0;
                l.slice_end = 4;
                rt_->launch(l);
            }
        }
    }
}

void KernelUnit::collect(size_t hashes) {
    rt_->finish();
    const argon2::Config& cfg = engine_.config();
    const size_t last_words = size_t(cfg.lanes) * argon2::kBlockWords;
    for (const Chunk& c : chunks_) {
        if (c.first >= hashes) break;
        const size_t n = std::min(c.count, hashes - c.first);
        staging_.resize(n * last_words);
        rt_->read(c.last, 0, staging_.data(), staging_.size() * sizeof(uint64_t));
        for (size_t i = 0; i < n; ++i)
            engine_.tag_from_last_blocks(staging_.data() + i * last_words, tags_.data() + (c.first + i) * cfg.tag_len);
    }
}

}  // namespace zembrel::gpu
