// The project's benchmarks.
//   zembrel-bench argon2 [--seconds S] [--batch B]
//       whole-machine hash rate of our CPU device against Debian's libargon2
//       at the miner's parameters, both on every hardware thread (or
//       CPU_THREADS), side by side in one run, and the ratio.
//   zembrel-bench canonical [--seconds S]
//       canonical block texts per second for a block with a 3-transaction
//       mempool plus the two transactions the miner adds.
//   zembrel-bench host [--seconds S] [--batch B]
//       everything the host does per candidate for a GPU back end (the
//       worker's round: template, nonces, the hashing call's host side, the
//       target test), on one core, for mempools of 0, 10, 100 and 1000
//       transactions. Defaults: 3 s each, batch 1024.
//   zembrel-bench pipeline [--device-rate R] [--mempool N] [--seconds S] [--batch B]
//       the real worker round against a stand-in device that, like a CUDA
//       card, takes two batches at once and runs each in batch/R seconds:
//       the hash rate delivered of R, and the host CPU time (the whole
//       process's) per hash. Defaults: R 25000, N 1000, 10 s, batch 1024.
#include <argon2.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench/standin_device.h"
#include "chain/block.h"
#include "driver/cli.h"
#include "gpu/hashing/gpu_hasher.h"
#include "chain/protocol.h"
#include "miner/worker.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// CPU seconds of every thread of the process so far.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double bench_ours(zembrel::gpu::GlobalContext& ctx, const Cli& settings, size_t batch, double seconds) {
    GpuHasher h(&ctx.getAllDevices()[0], settings.bySegment, settings.precompute);
    h.init(ctx);
    std::vector<std::string> texts(batch), tags;
    for (size_t i = 0; i < batch; ++i) texts[i] = "{\"msg\":\"warmup\"}" + std::to_string(i);
    h.hash_batch(texts, tags);
    uint64_t n = 0;
    const auto t0 = clock_type::now();
    do {
        h.hash_batch(texts, tags);
        n += tags.size();
    } while (seconds_since(t0) < seconds);
    return double(n) / seconds_since(t0);
}

// libargon2 as a miner would use it for throughput: one hash per thread at a
// time, each with a single-threaded context (its own per-lane threads would
// only add overhead when every core already hashes).
double bench_libargon2(unsigned threads, double seconds) {
    std::atomic<uint64_t> n{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    const auto t0 = clock_type::now();
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            uint8_t out[kPowTagBytes];
            const std::string pwd = "{\"msg\":\"warmup\"}" + std::to_string(t);
            while (!stop.load()) {
                argon2_context c{};
                c.out = out;
                c.outlen = kPowTagBytes;
                c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(pwd.data()));
                c.pwdlen = static_cast<uint32_t>(pwd.size());
                c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(kPowSalt));
                c.saltlen = kPowSaltBytes;
                c.t_cost = kPowTimeCost;
                c.m_cost = kPowMemoryKiB;
                c.lanes = kPowLanes;
                c.threads = 1;
                c.version = ARGON2_VERSION_13;
                if (argon2_ctx(&c, Argon2_id) != ARGON2_OK) std::abort();
                n.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop.store(true);
    for (auto& th : pool) th.join();
    return double(n.load()) / seconds_since(t0);
}

int bench_argon2(double seconds, size_t batch) {
    Cli settings;
    try {
        settings = settings_from_environment();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    zembrel::gpu::GlobalContext ctx(settings.device);
    if (ctx.getAllDevices().empty()) {
        std::fprintf(stderr, "no device\n");
        return 1;
    }
    const int32_t cpu_threads = settings.device.cpu.threads;
    const unsigned threads = cpu_threads > 0 ? unsigned(cpu_threads) : std::thread::hardware_concurrency();
    std::printf("device:    %s\n", ctx.getAllDevices()[0].getName().c_str());
    const double ours = bench_ours(ctx, settings, batch, seconds);
    std::printf("ours:      %.1f H/s  (batch %zu)\n", ours, batch);
    const double ref = bench_libargon2(threads, seconds);
    std::printf("libargon2: %.1f H/s  (%u threads)\n", ref, threads);
    std::printf("ratio:     %.2fx\n", ours / ref);
    return 0;
}

int bench_canonical(double seconds) {
    json block = {{"timestamp", 1700000000123ULL}, {"prev_hash", std::string(64, 'a')}, {"nonce", 123456789},
                  {"signature", ""}, {"proposer", std::string(66, 'b')}, {"hash", ""}, {"diff", "ffffff"}};
    json txs = json::array();
    for (int i = 0; i < 3; ++i)
        txs.push_back({{"sender", std::string(66, 'c')}, {"receiver", std::string(66, 'd')}, {"amount", 1000 + i},
                       {"signature", std::string(142, 'e')}, {"nonce", i}, {"timestamp", 1700000000000ULL}});
    txs[2]["token"] = "GOLD";
    for (int i = 0; i < 2; ++i)
        txs.push_back({{"sender", "network"}, {"receiver", std::string(66, 'f')}, {"amount", 700000},
                       {"signature", ""}, {"nonce", 42 + i}, {"timestamp", 1700000000123ULL}});
    block["transactions"] = txs;
    size_t bytes = 0;
    uint64_t n = 0;
    const auto t0 = clock_type::now();
    do {
        for (int i = 0; i < 1000; ++i) {
            block["nonce"] = n;
            bytes += canonical_msg(block).size();
            ++n;
        }
    } while (seconds_since(t0) < seconds);
    const double dt = seconds_since(t0);
    std::printf("canonical_msg: %.0f texts/s (%.0f bytes each, one thread)\n", double(n) / dt, double(bytes) / n);
    return 0;
}

// A mempool of n transactions shaped like real ones (keys, signatures, a few
// with token and mint), about 370 bytes of canonical text each.
json bench_mempool(size_t n) {
    json txs = json::array();
    for (size_t i = 0; i < n; ++i) {
        json tx = {{"sender", "02" + std::string(64, 'a')}, {"receiver", "03" + std::string(64, 'b')},
                   {"amount", 1000 + i}, {"signature", "3045" + std::string(140, 'c')}, {"nonce", i},
                   {"timestamp", 1700000000000ULL + i}};
        if (i % 10 == 3) tx["token"] = "GOLD";
        if (i % 10 == 7) tx["mint"] = {{"name", "item " + std::to_string(i)}, {"supply", 1}};
        txs.push_back(tx);
    }
    return txs;
}

// A chain that never changes, for a worker that needs no node.
class FixedChain : public SnapshotSource {
public:
    explicit FixedChain(std::shared_ptr<const ChainSnapshot> s) : snapshot_(std::move(s)) {}
    std::shared_ptr<const ChainSnapshot> latest() const override { return snapshot_; }
    uint64_t seq() const override { return 1; }
    std::shared_ptr<const ChainSnapshot> wait_newer(uint64_t, int64_t) const override { return snapshot_; }
    void adopt(const ChainSnapshot&, const ChainTip&) override {}

private:
    std::shared_ptr<const ChainSnapshot> snapshot_;
};

// The stand-in device's tags never meet the target: no hit ever comes.
class NoHits : public HitSink {
public:
    void hand(HitBatch) override { std::abort(); }
};

// The real worker loop, on a thread of its own as in the miner, on the
// stand-in device and a fixed chain.
struct BenchWorker {
    BenchWorker(double device_rate, size_t mempool, size_t batch) {
        std::vector<std::unique_ptr<zembrel::gpu::Backend>> backends;
        backends.push_back(std::make_unique<StandinBackend>(device_rate));
        ctx = std::make_unique<zembrel::gpu::GlobalContext>(std::move(backends));
        hasher = std::make_unique<GpuHasher>(&ctx->getAllDevices()[0], false, true);
        hasher->init(*ctx);
        auto snap = std::make_shared<ChainSnapshot>();
        snap->seq = 1;
        snap->height = 1000;
        snap->prev_hash = std::string(64, 'f');
        snap->diff = snap->target = "ffff";
        snap->mempool = make_tx_list(bench_mempool(mempool));
        snap->reward = reward_split(1000);
        chain = std::make_unique<FixedChain>(std::move(snap));
        worker.hasher = hasher.get();
        worker.batch = int(batch);
        worker.wallet_pub = "02" + std::string(64, 'e');
        worker.myfee_on = false;
        worker.view = chain.get();
        worker.hits = &sink;
        worker.stop = &stop;
        thread = std::thread(worker_thread, &worker);
    }
    ~BenchWorker() {
        stop = true;
        thread.join();
    }
    // The hashes done once the first n are.
    uint64_t after(uint64_t n) {
        while (worker.hashes.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return worker.hashes.load();
    }

    std::unique_ptr<zembrel::gpu::GlobalContext> ctx;
    std::unique_ptr<GpuHasher> hasher;
    std::unique_ptr<FixedChain> chain;
    NoHits sink;
    std::atomic<bool> stop{false};
    WorkerCtx worker;
    std::thread thread;
};

// Hashes per second the worker delivers over seconds, after its first batch
// (which builds the unit); with cpu_per_hash, the process's CPU seconds per
// hash over the same time.
double delivered_rate(BenchWorker& w, size_t batch, double seconds, double* cpu_per_hash = nullptr) {
    const uint64_t start = w.after(batch);
    const auto t0 = clock_type::now();
    const double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t hashes = w.worker.hashes.load() - start;
    const double cpu = process_cpu_seconds() - cpu0;
    const double elapsed = seconds_since(t0);
    if (cpu_per_hash) *cpu_per_hash = hashes ? cpu / double(hashes) : 0;
    return double(hashes) / elapsed;
}

int bench_host(double seconds, size_t batch) {
    for (size_t n : {0, 10, 100, 1000}) {
        BenchWorker w(0, n, batch);
        std::printf("host mempool=%zu txs: %.0f candidates/s\n", n, delivered_rate(w, batch, seconds));
        std::fflush(stdout);
    }
    return 0;
}

int bench_pipeline(double rate, size_t mempool, double seconds, size_t batch) {
    BenchWorker w(rate, mempool, batch);
    double cpu_per_hash = 0;
    const double delivered = delivered_rate(w, batch, seconds, &cpu_per_hash);
    std::printf("pipeline: %.0f H/s delivered of %.0f (%.1f%%)  [mempool %zu txs, batch %zu]  host CPU %.2f us/hash\n",
                delivered, rate, 100.0 * delivered / rate, mempool, batch, cpu_per_hash * 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    double seconds = 0, rate = 25000;
    size_t batch = 0, mempool = 1000;
    bool ok = argc % 2 == 0;
    for (int i = 2; ok && i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--batch")) batch = std::strtoul(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--device-rate")) rate = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--mempool")) mempool = std::strtoul(argv[i + 1], nullptr, 10);
        else ok = false;
    }
    if (seconds < 0 || rate <= 0) ok = false;
    if (ok && what == "argon2") return bench_argon2(seconds ? seconds : 10, batch ? batch : 64);
    if (ok && what == "canonical") return bench_canonical(seconds ? seconds : 10);
    if (ok && what == "host") return bench_host(seconds ? seconds : 3, batch ? batch : 1024);
    if (ok && what == "pipeline") return bench_pipeline(rate, mempool, seconds ? seconds : 10, batch ? batch : 1024);
    std::fprintf(stderr,
                 "usage: zembrel-bench argon2|canonical|host [--seconds S] [--batch B]\n"
                 "       zembrel-bench pipeline [--device-rate R] [--mempool N] [--seconds S] [--batch B]\n");
    return 2;
}
