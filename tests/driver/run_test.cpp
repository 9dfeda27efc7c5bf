#include "driver/run.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<PerGpu> gpu_with(int index, uint64_t hashes, int batch = 64) {
    auto g = std::make_unique<PerGpu>();
    g->gpu_index = index;
    g->batch = batch;
    g->name = "Dev" + std::to_string(index);
    g->worker = std::make_unique<WorkerCtx>();
    g->worker->hashes = hashes;
    return g;
}

TEST(StatsBlock, IntegerRatesOverTheNominalInterval) {
    std::vector<std::unique_ptr<PerGpu>> one;
    one.push_back(gpu_with(0, 10));
    EXPECT_EQ(stats_block(one, 3, "T"), "[stats] T  total=3 H/s  gpus=1\n  GPU#0 (Dev0)  B=64  3 H/s\n");

    // The total divides the summed deltas, so it keeps what the lines drop.
    std::vector<std::unique_ptr<PerGpu>> two;
    two.push_back(gpu_with(1, 5, 8));
    two.push_back(gpu_with(0, 5, 9));
    EXPECT_EQ(stats_block(two, 2, "T"),
              "[stats] T  total=5 H/s  gpus=2\n  GPU#1 (Dev1)  B=8  2 H/s\n  GPU#0 (Dev0)  B=9  2 H/s\n");
    // The next block counts only what came since.
    two[0]->worker->hashes += 20;
    EXPECT_EQ(stats_block(two, 2, "T"),
              "[stats] T  total=10 H/s  gpus=2\n  GPU#1 (Dev1)  B=8  10 H/s\n  GPU#0 (Dev0)  B=9  0 H/s\n");
}

}  // namespace
