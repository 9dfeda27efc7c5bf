#include "gpu/device/health.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

namespace zembrel::gpu {

// ---- NVML ---------------------------------------------------------------------

// The few NVML entry points read here, declared from NVML's C interface so
// that its header is not needed to build.
struct Nvml::Api {
    using Device = void*;
    int (*init)();
    int (*shutdown)();
    int (*handle_by_pci_bus_id)(const char*, Device*);
    int (*temperature)(Device, int /* sensor */, unsigned*);
    int (*power_usage)(Device, unsigned* /* mW */);
    int (*fan_speed)(Device, unsigned* /* % */);
    int (*clock_info)(Device, int /* clock type */, unsigned* /* MHz */);
};

namespace {
constexpr int kNvmlSuccess = 0;
constexpr int kNvmlTemperatureGpu = 0;
constexpr int kNvmlClockSm = 1;
}  // namespace

Nvml::Nvml(const std::string& library) {
    lib_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) return;
    auto api = std::make_unique<Api>();
    bool ok = true;
    auto load = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib_, name));
        ok = ok && fn != nullptr;
    };
    load(api->init, "nvmlInit_v2");
    load(api->shutdown, "nvmlShutdown");
    load(api->handle_by_pci_bus_id, "nvmlDeviceGetHandleByPciBusId_v2");
    load(api->temperature, "nvmlDeviceGetTemperature");
    load(api->power_usage, "nvmlDeviceGetPowerUsage");
    load(api->fan_speed, "nvmlDeviceGetFanSpeed");
    load(api->clock_info, "nvmlDeviceGetClockInfo");
    if (ok && api->init() == kNvmlSuccess) {
        api_ = api.release();
        return;
    }
    dlclose(lib_);
    lib_ = nullptr;
}

Nvml::~Nvml() {
    if (api_) api_->shutdown();
    delete api_;
    if (lib_) dlclose(lib_);
}

Health Nvml::read(const PciAddress& card) const {
    Health h;
    if (!api_) return h;
    // NVML's own form of the address: an eight-digit domain.
    char id[32];
    std::snprintf(id, sizeof id, "%08x:%02x:%02x.%x", card.domain, card.bus, card.device, card.function);
    Api::Device dev = nullptr;
    if (api_->handle_by_pci_bus_id(id, &dev) != kNvmlSuccess) return h;
    unsigned v = 0;
    if (api_->temperature(dev, kNvmlTemperatureGpu, &v) == kNvmlSuccess) h.temperature_c = v;
    if (api_->power_usage(dev, &v) == kNvmlSuccess) h.power_w = v / 1000.0;
    // NVML may report a fan driven past its rated speed as more than 100 %.
    if (api_->fan_speed(dev, &v) == kNvmlSuccess) h.fan_ratio = std::min(v, 100u) / 100.0;
    if (api_->clock_info(dev, kNvmlClockSm, &v) == kNvmlSuccess) h.clock_hz = v * 1e6;
    return h;
}

// ---- amdgpu sysfs ---------------------------------------------------------------

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

// A file holding one integer (and a line end); anything else is unreadable.
std::optional<double> read_number(const std::string& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    const char* begin = text->c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return std::nullopt;
    while (*end == '\n' || *end == ' ') ++end;
    if (*end != '\0') return std::nullopt;
    return double(v);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) out.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool is_card_entry(const std::string& name) {
    return name.size() > 4 && name.compare(0, 4, "card") == 0 &&
           std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The value of KEY= in a uevent file.
std::string uevent_value(const std::string& uevent, const std::string& key) {
    std::istringstream in(uevent);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    return "";
}

// The clock marked current ("1: 1800Mhz *") in a pp_dpm_sclk listing.
std::optional<double> current_dpm_clock(const std::string& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        if (line.find('*') == std::string::npos) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos) return std::nullopt;
        char* end = nullptr;
        const double mhz = std::strtod(line.c_str() + colon + 1, &end);
        const std::string unit(end);
        if (end == line.c_str() + colon + 1 || (unit.rfind("Mhz", 0) != 0 && unit.rfind("MHz", 0) != 0))
            return std::nullopt;
        return mhz * 1e6;
    }
    return std::nullopt;
}

}  // namespace

Health read_amdgpu_health(const PciAddress& card, const std::string& sysfs_root) {
    Health h;
    const std::string drm = sysfs_root + "/class/drm/";
    for (const std::string& name : entries(drm)) {
        if (!is_card_entry(name)) continue;
        const std::string device = drm + name + "/device/";
        const auto uevent = read_file(device + "uevent");
        if (!uevent || uevent_value(*uevent, "DRIVER") != "amdgpu") continue;
        const auto at = PciAddress::parse(uevent_value(*uevent, "PCI_SLOT_NAME"));
        if (!at || !(*at == card)) continue;

        std::string hwmon;
        for (const std::string& m : entries(device + "hwmon"))
            if (m.compare(0, 5, "hwmon") == 0) {
                hwmon = device + "hwmon/" + m + "/";
                break;
            }
        if (!hwmon.empty()) {
            if (auto t = read_number(hwmon + "temp1_input")) h.temperature_c = *t / 1000.0;
            // Older kernels give the average, newer ones the instant draw.
            auto p = read_number(hwmon + "power1_average");
            if (!p) p = read_number(hwmon + "power1_input");
            if (p) h.power_w = *p / 1e6;
            const auto pwm = read_number(hwmon + "pwm1");
            const auto pwm_max = read_number(hwmon + "pwm1_max");
            const double top = pwm_max && *pwm_max > 0 ? *pwm_max : 255.0;
            if (pwm && *pwm >= 0 && *pwm <= top) {
                h.fan_ratio = *pwm / top;
            } else {
                const auto rpm = read_number(hwmon + "fan1_input");
                const auto rpm_max = read_number(hwmon + "fan1_max");
                if (rpm && rpm_max && *rpm_max > 0) h.fan_ratio = std::min(1.0, *rpm / *rpm_max);
            }
            if (auto f = read_number(hwmon + "freq1_input")) h.clock_hz = *f;
        }
        if (!h.clock_hz) h.clock_hz = current_dpm_clock(device + "pp_dpm_sclk");
        return h;
    }
    return h;
}

}  // namespace zembrel::gpu
