// Card health from NVML (a stand-in library loaded through the same dlopen
// path as the real one) and from amdgpu's sysfs files (a fixture tree).
#include "gpu/device/health.h"

#include <gtest/gtest.h>

#include "gpu/cpu/cpu_backend.h"
#include "gpu/device/platform.h"

namespace {

namespace gpu = zembrel::gpu;
using std::nullopt;
using Reading = std::optional<double>;

void expect_health(const gpu::Health& h, Reading temp, Reading power, Reading fan, Reading clock,
                   const std::string& what) {
    auto same = [&](const Reading& got, const Reading& want, const char* field) {
        if (!want) {
            EXPECT_FALSE(got) << what << ": " << field << " should be absent, is " << *got;
        } else {
            ASSERT_TRUE(got) << what << ": " << field << " missing";
            EXPECT_NEAR(*got, *want, 1e-9 * std::max(1.0, *want)) << what << ": " << field;
        }
    };
    same(h.temperature_c, temp, "temperature");
    same(h.power_w, power, "power");
    same(h.fan_ratio, fan, "fan");
    same(h.clock_hz, clock, "clock");
}

TEST(PciAddress, Parsing) {
    const struct {
        const char* text;
        std::optional<gpu::PciAddress> want;
    } cases[] = {
        {"0000:03:00.0", gpu::PciAddress{0, 3, 0, 0}},
        {"00000000:0A:1f.7", gpu::PciAddress{0, 0xa, 0x1f, 7}},  // NVML's width, any case
        {"0001:81:00.1", gpu::PciAddress{1, 0x81, 0, 1}},
        {"03:00.0", gpu::PciAddress{0, 3, 0, 0}},
        {"", nullopt},
        {"0000:03:00", nullopt},
        {"0000:03:00.8", nullopt},
        {"0000:03:20.0", nullopt},
        {"0000:003:00.0", nullopt},
        {"000000000:03:00.0", nullopt},
        {"0000:0g:00.0", nullopt},
        {"0000::00.0", nullopt},
        {"0000:03:00.0 ", nullopt},
    };
    for (const auto& c : cases) {
        const auto got = gpu::PciAddress::parse(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_TRUE(*got == *c.want) << c.text << " -> " << got->text();
        }
    }
    EXPECT_EQ(gpu::PciAddress({1, 0x81, 0x1f, 7}).text(), "0001:81:1f.7");
}

TEST(Health, AmdgpuSysfs) {
    const std::string root = ZEMBREL_TEST_DATA "/sysfs";
    const struct {
        const char* card;
        Reading temp, power, fan, clock;
    } cases[] = {
        {"0000:03:00.0", 65.0, 150.0, 128.0 / 255, 1.8e9},      // hwmon's clock before the DPM table's
        {"0000:0a:00.0", nullopt, 95.5, 0.4, 1.2e9},             // "N/A" is no temperature
        {"0000:00:02.0", nullopt, nullopt, nullopt, nullopt},  // not an amdgpu card
        {"0000:0b:00.0", nullopt, nullopt, nullopt, nullopt},  // no sensors
        {"0000:42:00.0", nullopt, nullopt, nullopt, nullopt},  // no card there
    };
    for (const auto& c : cases)
        expect_health(gpu::read_amdgpu_health(*gpu::PciAddress::parse(c.card), root), c.temp, c.power, c.fan, c.clock,
                      c.card);
    expect_health(gpu::read_amdgpu_health(gpu::PciAddress{0, 3, 0, 0}, root + "/nowhere"), nullopt, nullopt, nullopt,
                  nullopt, "missing sysfs");
}

TEST(Health, Nvml) {
    gpu::Nvml nvml(ZEMBREL_TEST_NVML);
    ASSERT_TRUE(nvml.usable());
    const struct {
        gpu::PciAddress card;
        Reading temp, power, fan, clock;
    } cases[] = {
        {{0, 0x01, 0, 0}, 71.0, 215.5, 0.55, 1905e6},
        {{0, 0x02, 0, 0}, 64.0, nullopt, nullopt, 1500e6},  // what the card does not report is absent
        {{1, 0x81, 0, 0}, 88.0, 350.0, 1.0, nullopt},       // a fan past its rated speed reads as full
        {{0, 0x05, 0, 0}, nullopt, nullopt, nullopt, nullopt},
    };
    for (const auto& c : cases) expect_health(nvml.read(c.card), c.temp, c.power, c.fan, c.clock, c.card.text());

    // No library, or one that is not NVML: nothing to read, and no failure.
    for (const char* lib : {"/nonexistent/libnvidia-ml.so.1", "libm.so.6"}) {
        gpu::Nvml none(lib);
        EXPECT_FALSE(none.usable()) << lib;
        expect_health(none.read({0, 1, 0, 0}), nullopt, nullopt, nullopt, nullopt, lib);
    }
}

TEST(Health, TheCpuDeviceHasNone) {
    std::vector<std::unique_ptr<gpu::Backend>> backends;
    backends.push_back(gpu::make_cpu_backend());
    gpu::GlobalContext ctx(std::move(backends));
    expect_health(gpu::read_health(ctx.getAllDevices()[0]), nullopt, nullopt, nullopt, nullopt, "CPU");
}

}  // namespace
