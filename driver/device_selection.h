// Which of the devices get a worker: by index (--devices, every device when
// none is named) or by PCI bus id or index (--device-ids). An entry that
// names no device is skipped, and said once.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The indexes that get a worker, in order, duplicates kept: every device when
// `devices` is empty, else the entries that name one of the n devices.
std::vector<int> select_devices(const std::vector<int32_t>& devices, size_t n);

// Whether one entry of a --device-ids list is a PCI bus id ("0000:01:00.0",
// "01:00.0") or a device index; false with the reason.
bool device_id_entry_ok(const std::string& entry, std::string& why);
bool device_ids_ok(const std::string& list, std::string& why);

// The devices a --device-ids list names, in its order, duplicates kept;
// bus_ids[i] is device i's bus id ("none" for a device that is not on the
// bus). An entry that names no device gets one line on warnings.
std::vector<int> select_by_ids(const std::string& list, const std::vector<std::string>& bus_ids,
                               std::ostream& warnings);

// The --devices entries that name no device, one line on warnings (they are
// skipped as before, but no longer silently).
void warn_unknown_devices(const std::vector<int32_t>& devices, size_t n, std::ostream& warnings);
