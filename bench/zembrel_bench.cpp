// The project's benchmarks.
//   zembrel-bench argon2 [--seconds S] [--batch B]
//       whole-machine hash rate of our CPU device against Debian's libargon2
//       at the miner's parameters, both on every hardware thread (or
//       CPU_THREADS), side by side in one run, and the ratio.
//   zembrel-bench canonical [--seconds S]
//       canonical block texts per second for a block with a 3-transaction
//       mempool plus the two transactions the miner adds.
#include <argon2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chain/block.h"
#include "driver/cli.h"
#include "gpu/gpu_hasher.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

double bench_ours(zembrel::gpu::GlobalContext& ctx, size_t batch, double seconds) {
    GpuHasher h(&ctx.getAllDevices()[0], env_flag_override("BY_SEGMENT", false), env_flag_override("PRECOMPUTE", true));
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
            uint8_t out[32];
            const std::string pwd = "{\"msg\":\"warmup\"}" + std::to_string(t);
            static const char salt[] = "vodivoz-argon2-salt";
            while (!stop.load()) {
                argon2_context c{};
                c.out = out;
                c.outlen = 32;
                c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(pwd.data()));
                c.pwdlen = static_cast<uint32_t>(pwd.size());
                c.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt));
                c.saltlen = 19;
                c.t_cost = 1;
                c.m_cost = 16384;
                c.lanes = 2;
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
    zembrel::gpu::GlobalContext ctx;
    if (ctx.getAllDevices().empty()) {
        std::fprintf(stderr, "no device\n");
        return 1;
    }
    const char* env_threads = std::getenv("CPU_THREADS");
    const unsigned threads = env_threads ? unsigned(std::atoi(env_threads)) : std::thread::hardware_concurrency();
    std::printf("device:    %s\n", ctx.getAllDevices()[0].getName().c_str());
    const double ours = bench_ours(ctx, batch, seconds);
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

}  // namespace

int main(int argc, char** argv) {
    std::string what = argc > 1 ? argv[1] : "";
    double seconds = 10;
    size_t batch = 64;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--batch")) batch = std::strtoul(argv[i + 1], nullptr, 10);
    }
    if (seconds <= 0 || batch == 0) what.clear();
    if (what == "argon2") return bench_argon2(seconds, batch);
    if (what == "canonical") return bench_canonical(seconds);
    std::fprintf(stderr, "usage: zembrel-bench argon2|canonical [--seconds S] [--batch B]\n");
    return 2;
}
