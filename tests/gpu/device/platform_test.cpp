/*
 * Checks how GlobalContext turns DeviceSettings into devices. Backend names are matched exactly,
 * and any unknown name fails with a message that quotes backend_source. Out-of-range CPU thread
 * counts and an unknown SIMD name throw instead of building a device. The chosen thread count and
 * code path show up in the device name and still produce the known warmup tag. memGetInfo answers
 * only for the device selected on the calling thread.
 */
#include "gpu/device/platform.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gpu/hashing/gpu_hasher.h"

namespace {

using namespace zembrel;

// The expected tag for the single password {"msg":"warmup"}, the same value the hasher tests
// check.
const std::string kWarmupTag = "6de2abe5637d94887c8fe3c66374962584d08a8e86a26e3ce92cb36f56f3d20c";

TEST(GlobalContext, BackendSelection) {
    const struct {
        const char* backend;
        bool ok;
    } cases[] = {{"", true}, {"auto", true}, {"cpu", true}, {"CPU", false}, {"cuda9", false}};
    for (const auto& c : cases) {
        gpu::DeviceSettings settings;
        settings.backend = c.backend;
        // backend_source is the option name the error puts in front of "must be".
        settings.backend_source = "--backend";
        if (c.ok) {
            gpu::GlobalContext ctx(settings);
            ASSERT_EQ(ctx.getAllDevices().size(), 1u) << c.backend;
            EXPECT_EQ(ctx.getAllDevices()[0].index(), 0);
            EXPECT_EQ(ctx.getAllDevices()[0].getName().rfind("CPU: ", 0), 0u);
        } else {
            try {
                gpu::GlobalContext ctx(settings);
                ADD_FAILURE() << c.backend << " accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("--backend must be auto, cuda, opencl or cpu, got '") +
                                                     c.backend + "'");
            }
        }
    }
}

// The driver refuses these before the device layer sees them; a tool or a
// test that hands them over directly still gets an error, not a device.
TEST(GlobalContext, BadCpuSettingsAreErrors) {
    // Both counts, one negative and one large, must throw.
    for (int32_t threads : {-2, 4097}) {
        gpu::DeviceSettings settings;
        settings.backend = "cpu";
        settings.cpu.threads = threads;
        EXPECT_THROW(gpu::GlobalContext ctx(settings), std::runtime_error) << threads;
    }
    gpu::DeviceSettings settings;
    settings.backend = "cpu";
    settings.cpu.simd = "sse9";
    EXPECT_THROW(gpu::GlobalContext ctx(settings), std::runtime_error);
}

// The CPU device runs on the threads and the code path it is given.
TEST(GlobalContext, CpuSettingsReachTheDevice) {
    gpu::DeviceSettings settings;
    settings.backend = "cpu";
    settings.cpu.threads = 3;
    settings.cpu.simd = "scalar";
    settings.cpu.huge_pages = false;
    gpu::GlobalContext ctx(settings);
    ASSERT_EQ(ctx.getAllDevices().size(), 1u);
    const std::string name = ctx.getAllDevices()[0].getName();
    EXPECT_NE(name.find("(3 threads, scalar)"), std::string::npos) << name;
    GpuHasher h(&ctx.getAllDevices()[0], false, true);
    h.init(ctx);
    std::vector<std::string> tags;
    h.hash_batch({"{\"msg\":\"warmup\"}"}, tags);
    EXPECT_EQ(tags, std::vector<std::string>{kWarmupTag});
}

TEST(DeviceRuntime, MemoryQueryFollowsTheThreadsDevice) {
    size_t free = 0, total = 0;
    // A new thread has no device selected, so the query fails there.
    std::thread([&] { EXPECT_NE(gpu::memGetInfo(&free, &total), 0); }).join();
    gpu::GlobalContext ctx{gpu::DeviceSettings{}};
    // After the device is selected on this thread, the same query succeeds and reports free memory
    // within the total.
    gpu::setDevice(ctx.getAllDevices()[0]);
    ASSERT_EQ(gpu::memGetInfo(&free, &total), 0);
    EXPECT_GT(free, 0u);
    EXPECT_LE(free, total);
}

}  // namespace
