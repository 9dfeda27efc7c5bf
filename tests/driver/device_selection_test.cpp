/*
 * Tests how devices are chosen. select_devices turns a list of requested indexes into indexes
 * below a device count. select_by_ids reads a comma list of bus ids or indexes against a table of
 * bus ids. warn_unknown_devices reports indexes beyond the count, and device_ids_ok checks a
 * list's form before any device is looked at. Warnings go to a stream passed in, so each test
 * captures them in an ostringstream.
 */
#include "driver/device_selection.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(SelectDevices, Table) {
    // An empty list takes every index below n. An index outside 0..n-1 is dropped, but order and
    // repeats are kept. With n of zero nothing is chosen.
    const struct {
        std::vector<int32_t> devices;
        size_t n;
        std::vector<int> selected;
    } cases[] = {
        {{}, 2, {0, 1}},     {{5}, 2, {}},        {{5, 1}, 2, {1}}, {{-1, 0}, 2, {0}},
        {{1, 0}, 2, {1, 0}}, {{0, 0}, 2, {0, 0}}, {{}, 0, {}},      {{0}, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(select_devices(c.devices, c.n), c.selected);
}

// By bus id or index, in the list's order; what names no device is said,
// once per entry, and skipped.
TEST(SelectDevices, ByBusIdOrIndex) {
    // The third bus id names nothing real, yet index 2 still reaches it, as the "0000:01:00.0, 2"
    // case shows. A space after a comma is allowed.
    const std::vector<std::string> buses = {"0000:01:00.0", "0000:81:00.0", "none"};
    const struct {
        std::string list;
        std::vector<int> selected;
        std::string warnings;
    } cases[] = {
        {"0000:81:00.0,0", {1, 0}, ""},
        {"81:00.0", {1}, ""},  // the domain may be left out
        {"0000:01:00.0, 2", {0, 2}, ""},
        {"0000:05:00.0,1", {1}, "[device] --device-ids: no device is 0000:05:00.0; it is skipped\n"},
        {"7", {}, "[device] --device-ids: no device is 7; it is skipped\n"},
        {"1,1", {1, 1}, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream warnings;
        EXPECT_EQ(select_by_ids(c.list, buses, warnings), c.selected) << c.list;
        EXPECT_EQ(warnings.str(), c.warnings) << c.list;
    }
}

TEST(SelectDevices, UnknownIndexesAreSaid) {
    std::ostringstream warnings;
    // With a count of 1, both 1 and -1 are unknown and each is said in list order; 0 is silent.
    warn_unknown_devices({0, 1, -1}, 1, warnings);
    EXPECT_EQ(warnings.str(),
              "[device] --devices: there is no device 1; it is skipped\n"
              "[device] --devices: there is no device -1; it is skipped\n");
}

TEST(SelectDevices, ListsAreCheckedBeforeAnyDeviceIsLookedAt) {
    std::string why;
    for (const char* ok : {"0", "0000:01:00.0", "01:00.0,3", "0000:81:00.0, 1"})
        EXPECT_TRUE(device_ids_ok(ok, why)) << ok << ": " << why;
    // These are refused: a name, an empty entry, a negative index, a bus id without its function,
    // and a function digit above the PCI range of 0 to 7.
    for (const char* bad : {"gpu0", "0,,1", "-1", "0000:01:00", "01:00.9"}) {
        EXPECT_FALSE(device_ids_ok(bad, why)) << bad;
        // Every refusal carries the same phrase in why.
        EXPECT_NE(why.find("neither a device index nor a PCI bus id"), std::string::npos) << why;
    }
}

}  // namespace
