/*
 * Turns the --devices and --device-ids options into the device indexes that get a worker. Both
 * --device-ids functions split a list with entries_of, so an entry is read the same way when it is
 * checked and when it is used: first as an index, then as a PCI address.
 */
#include "driver/device_selection.h"

#include <sstream>

#include "gpu/device/pci_address.h"

namespace {

// Splits on commas and trims spaces and tabs, so an entry of only blanks becomes empty. "1, 2,"
// gives "1" and "2", because getline yields no entry after a trailing comma.
std::vector<std::string> entries_of(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string e; std::getline(in, e, ',');) {
        const size_t b = e.find_first_not_of(" \t"), end = e.find_last_not_of(" \t");
        out.push_back(b == std::string::npos ? std::string() : e.substr(b, end - b + 1));
    }
    return out;
}

bool index_entry(const std::string& e, int& index) {
    // Nine digits at most keep std::stoi within int, since 999999999 is below INT_MAX. A sign or
    // an inner blank means the entry is not an index.
    if (e.empty() || e.size() > 9 || e.find_first_not_of("0123456789") != std::string::npos) return false;
    index = std::stoi(e);
    return true;
}

}  // namespace

// With n = 3, devices {2, 5, -1, 2} gives {2, 2}. Entries out of range are dropped silently here
// and reported by warn_unknown_devices.
std::vector<int> select_devices(const std::vector<int32_t>& devices, size_t n) {
    std::vector<int> out;
    if (devices.empty()) {
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int>(i));
        return out;
    }
    for (int32_t d : devices)
        if (d >= 0 && static_cast<size_t>(d) < n) out.push_back(d);
    return out;
}

bool device_id_entry_ok(const std::string& entry, std::string& why) {
    int index = 0;
    if (index_entry(entry, index) || zembrel::gpu::PciAddress::parse(entry)) return true;
    why = "'" + entry + "' is neither a device index nor a PCI bus id such as 0000:01:00.0";
    return false;
}

bool device_ids_ok(const std::string& list, std::string& why) {
    for (const std::string& e : entries_of(list))
        if (!device_id_entry_ok(e, why)) return false;
    return true;
}

std::vector<int> select_by_ids(const std::string& list, const std::vector<std::string>& bus_ids,
                               std::ostream& warnings) {
    std::vector<int> out;
    for (const std::string& e : entries_of(list)) {
        int index = -1;
        if (!index_entry(e, index)) {
            const auto wanted = zembrel::gpu::PciAddress::parse(e);
            // The first device whose bus id parses to an equal address wins. A bus id that does
            // not parse, such as "none", never matches.
            for (size_t i = 0; wanted && i < bus_ids.size() && index < 0; ++i) {
                const auto at = zembrel::gpu::PciAddress::parse(bus_ids[i]);
                if (at && *at == *wanted) index = int(i);
            }
        }
        if (index >= 0 && size_t(index) < bus_ids.size()) out.push_back(index);
        else warnings << "[device] --device-ids: no device is " << e << "; it is skipped\n";
    }
    return out;
}

void warn_unknown_devices(const std::vector<int32_t>& devices, size_t n, std::ostream& warnings) {
    for (int32_t d : devices)
        if (d < 0 || size_t(d) >= n) warnings << "[device] --devices: there is no device " << d << "; it is skipped\n";
}
