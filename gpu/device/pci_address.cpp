/*
 * Converts PCI addresses between text and four numeric fields. parse splits on the last colon and
 * the last dot, reads each field with hex_field and checks its range, and text writes the
 * fixed-width form.
 */
#include "gpu/device/pci_address.h"

#include <cctype>
#include <cstdio>

namespace zembrel::gpu {

namespace {

// A hexadecimal field of at most max_digits digits.
bool hex_field(const std::string& s, uint32_t max_digits, uint32_t& out) {
    // An empty field or one longer than max_digits fails, so two digits cap a field at 0xff, and
    // eight digits still fit uint32_t.
    if (s.empty() || s.size() > max_digits) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    out = v;
    return true;
}

}  // namespace

std::optional<PciAddress> PciAddress::parse(const std::string& text) {
    const size_t dot = text.rfind('.');
    const size_t last_colon = text.rfind(':');
    if (dot == std::string::npos || last_colon == std::string::npos || dot < last_colon) return std::nullopt;
    const size_t first_colon = text.find(':');
    PciAddress a;
    std::string bus;
    // One colon means no domain, so domain stays 0: "03:00.0" takes its bus from before that
    // colon. With two colons, "0000:03:00.0" reads the domain first.
    if (first_colon == last_colon) {
        bus = text.substr(0, last_colon);
    } else {
        if (!hex_field(text.substr(0, first_colon), 8, a.domain)) return std::nullopt;
        bus = text.substr(first_colon + 1, last_colon - first_colon - 1);
    }
    // Device and function have ranges narrower than their digits allow, so "03:20.0" fails on
    // device 0x20 and "03:00.8" fails on function 8.
    if (!hex_field(bus, 2, a.bus) || !hex_field(text.substr(last_colon + 1, dot - last_colon - 1), 2, a.device) ||
        !hex_field(text.substr(dot + 1), 1, a.function) || a.device > 0x1f || a.function > 7)
        return std::nullopt;
    return a;
}

std::string PciAddress::text() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", domain, bus, device, function);
    return buf;
}

}  // namespace zembrel::gpu
