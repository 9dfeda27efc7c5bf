/*
 * Runs Argon2 batches on a device through a KernelRuntime. The constructor splits the batch into
 * chunks that each fit the device's largest single allocation. It allocates each chunk's buffers,
 * plus the shared reference, state and piece buffers, then checks the kernels against the
 * processor hash. Callers fill slots_ through setPrehash or setTemplateBatch. beginProcessing
 * copies the slots and queues the prepare, fill and tag kernels for every chunk. endProcessing
 * waits and copies the tags back for getHash. mode_ tells the prepare kernel how to read a slot.
 */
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
      slots_(std::max<size_t>(batch, 1) * kSlotWords),
      tags_(std::max<size_t>(batch, 1) * cfg.tag_len) {
    // Checked before anything is allocated, so an unsupported config fails without touching the
    // device.
    if (cfg.lanes > 8) throw std::runtime_error(label_ + ": the GPU kernel handles at most 8 lanes");
    const size_t lanes = cfg.lanes;
    const size_t per_hash = lanes * engine_.lane_length() * argon2::kBlockBytes;
    // Several buffers rather than one where the driver caps a single
    // allocation (OpenCL often at a quarter of the card's memory).
    const size_t per_chunk = std::max<size_t>(1, rt_->maxAllocation() / per_hash);
    const size_t slots = std::max<size_t>(batch, 1);  // the self-test needs one
    for (size_t first = 0; first < slots; first += per_chunk) {
        Chunk c;
        c.first = first;
        c.count = std::min(per_chunk, slots - first);
        c.memory = rt_->allocate(c.count * per_hash);
        // init holds two blocks per lane for each hash; last holds one block per lane, which the
        // tag kernel reads.
        c.init = rt_->allocate(c.count * lanes * 2 * argon2::kBlockBytes);
        c.last = rt_->allocate(c.count * lanes * argon2::kBlockBytes);
        c.slots = rt_->allocate(c.count * kSlotWords * sizeof(uint64_t));
        c.tags = rt_->allocate(c.count * cfg.tag_len);
        chunks_.push_back(c);
    }
    const size_t seg = engine_.segment_length();
    // Without precomputed references, a one-entry placeholder still gives refs_ a real buffer to
    // bind as a kernel argument.
    refs_ = rt_->allocate(use_refs_ ? lanes * 2 * seg * sizeof(uint32_t) : sizeof(uint32_t));
    if (use_refs_) {
        // Argon2id addresses independently of the data only in the first two slices of the first
        // pass. Those references are stored at entry (lane * 2 + slice) * seg.
        for (uint32_t lane = 0; lane < lanes; ++lane)
            for (uint32_t slice = 0; slice < 2; ++slice)
                rt_->write(refs_, (lane * 2 + slice) * seg * sizeof(uint32_t), engine_.independent_refs(0, slice, lane),
                           seg * sizeof(uint32_t));
    }
    states_ = rt_->allocate(kMaxStates * argon2::Blake2b::kExportWords * sizeof(uint64_t));
    pieces_ = rt_->allocate(kMaxPieceBytes);
    piece_ends_ = rt_->allocate(kSlotWords * sizeof(uint32_t));
    // Waits for the reference uploads before the self-test relies on them.
    rt_->finish();

    // A unit proves itself before it is trusted: a broken driver, kernel or
    // card must never mine with wrong hashes. The first and the last slot
    // are checked, so a wrong offset deep in a large batch shows up too.
    const std::string pw = selfTestPassword();
    uint8_t h0[argon2::kH0Bytes];
    argon2::compute_h0(cfg, pw.data(), pw.size(), h0);
    const std::vector<uint8_t> expected = argon2::hash_once(cfg, pw.data(), pw.size());
    std::vector<uint8_t> got(cfg.tag_len);
    // With a single slot, both indices are 0 and the same slot is tested twice.
    for (size_t index : {size_t(0), slots - 1}) {
        // Chunks are in order of first, so the first chunk whose end lies past index holds it.
        // With chunks of 4, 4 and 2, index 9 lands in the third chunk at offset 1.
        const Chunk& c = *std::find_if(chunks_.begin(), chunks_.end(),
                                       [&](const Chunk& k) { return index < k.first + k.count; });
        const uint32_t at = static_cast<uint32_t>(index - c.first);
        rt_->write(c.slots, at * kSlotWords * sizeof(uint64_t), h0, sizeof h0);
        // The self-test slot holds an H0. mode_ is left at 0 afterwards, so the first batch reads
        // H0s unless a template batch is set.
        mode_ = 0;
        run_range(c, at, 1);
        rt_->finish();
        rt_->read(c.tags, size_t(at) * cfg.tag_len, got.data(), got.size());
        if (got != expected)
            throw std::runtime_error(label_ + ": self-test failed: the device computed a wrong Argon2 tag in slot " +
                                     std::to_string(index));
    }
}

// Only the host copy changes; the device sees it when enqueue uploads the slots. Resetting mode_
// makes the whole next batch read as H0s.
void KernelUnit::setPrehash(size_t index, const uint8_t* h0) {
    std::memcpy(slots_.data() + index * kSlotWords, h0, argon2::kH0Bytes);
    mode_ = 0;
}

bool KernelUnit::setTemplateBatch(const std::vector<uint64_t>& states, const std::vector<std::string>& pieces,
                                  size_t gaps, const std::vector<uint64_t>& slots) {
    size_t piece_bytes = 0;
    for (const std::string& p : pieces) piece_bytes += p.size();
    // states is a flat run of exported Blake2b states, kExportWords words each.
    const size_t state_count = states.size() / argon2::Blake2b::kExportWords;
    // Returns false before writing anything, so the caller can fall back to H0s. A slot holds a
    // state index plus gaps numbers, so gaps + 1 must fit kSlotWords, which allows at most 7 gaps.
    if (gaps == 0 || gaps + 1 > kSlotWords || pieces.size() != gaps || state_count > kMaxStates ||
        piece_bytes > kMaxPieceBytes)
        return false;
    std::string joined;
    std::vector<uint32_t> ends;
    // ends holds cumulative end offsets. For example, pieces "ab" and "cde" join to "abcde" with
    // ends {2, 5}.
    for (const std::string& p : pieces) {
        joined += p;
        ends.push_back(static_cast<uint32_t>(joined.size()));
    }
    if (!states.empty()) rt_->write(states_, 0, states.data(), states.size() * sizeof(uint64_t));
    if (!joined.empty()) rt_->write(pieces_, 0, joined.data(), joined.size());
    rt_->write(piece_ends_, 0, ends.data(), ends.size() * sizeof(uint32_t));
    // slots packs gaps + 1 words per hash for batch_ hashes. With gaps 2, hash i copies
    // slots[3i..3i+2] into slots_[8i..8i+2], and the rest of its stride is left as it was.
    for (size_t i = 0; i < batch_; ++i)
        std::copy(slots.begin() + i * (gaps + 1), slots.begin() + (i + 1) * (gaps + 1),
                  slots_.begin() + i * kSlotWords);
    mode_ = 1;
    gaps_ = static_cast<uint32_t>(gaps);
    return true;
}

void KernelUnit::getHash(size_t index, void* hash) {
    // Reads the host copy that collect fills, so the result is only meaningful after
    // endProcessing.
    const size_t len = engine_.config().tag_len;
    std::memcpy(hash, tags_.data() + index * len, len);
}

void KernelUnit::beginProcessing() { enqueue(batch_); }

void KernelUnit::endProcessing() { collect(batch_); }

// Stops at the first chunk that starts at or past hashes. A chunk that straddles the count uploads
// and runs only its first n slots.
void KernelUnit::enqueue(size_t hashes) {
    for (const Chunk& c : chunks_) {
        if (c.first >= hashes) break;
        const size_t n = std::min(c.count, hashes - c.first);
        rt_->write(c.slots, 0, slots_.data() + c.first * kSlotWords, n * kSlotWords * sizeof(uint64_t));
        run_range(c, 0, static_cast<uint32_t>(n));
    }
}

// first and count are offsets within this chunk's own buffers, not batch indices.
void KernelUnit::run_range(const Chunk& c, uint32_t first, uint32_t count) {
    const argon2::Config& cfg = engine_.config();
    KernelRuntime::PrepareLaunch p{};
    p.init = c.init;
    p.slots = c.slots;
    p.states = states_;
    p.pieces = pieces_;
    p.piece_ends = piece_ends_;
    p.first_hash = first;
    p.hashes = count;
    p.lanes = cfg.lanes;
    p.mode = mode_;
    p.gaps = gaps_;
    p.slot_words = kSlotWords;
    rt_->prepare(p);

    KernelRuntime::Launch l{};
    l.memory = c.memory;
    l.init = c.init;
    l.last = c.last;
    l.refs = refs_;
    l.first_hash = first;
    l.hashes = count;
    l.lanes = cfg.lanes;
    l.lane_length = engine_.lane_length();
    l.segment_length = engine_.segment_length();
    l.passes = cfg.t_cost;
    l.type = static_cast<uint32_t>(cfg.type);
    l.version = cfg.version;
    l.use_refs = use_refs_ ? 1 : 0;
    // Passes are queued in order. By-segment mode splits each pass into four launches, one per
    // slice, so a single launch does less work.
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

    // The tag kernel is queued after the last pass and reads each lane's final block from c.last.
    KernelRuntime::TagLaunch t{};
    t.last = c.last;
    t.tags = c.tags;
    t.first_hash = first;
    t.hashes = count;
    t.lanes = cfg.lanes;
    t.tag_len = cfg.tag_len;
    rt_->tag(t);
}

void KernelUnit::collect(size_t hashes) {
    // Waits for every kernel queued by enqueue before any tags are read, so a failed kernel throws
    // here.
    rt_->finish();
    const size_t len = engine_.config().tag_len;
    for (const Chunk& c : chunks_) {
        if (c.first >= hashes) break;
        const size_t n = std::min(c.count, hashes - c.first);
        rt_->read(c.tags, 0, tags_.data() + c.first * len, n * len);
    }
}

}  // namespace zembrel::gpu
