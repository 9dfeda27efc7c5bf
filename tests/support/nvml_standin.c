/*
 * A stand-in for libnvidia-ml.so.1 with the few entry points the miner
 * reads, for tests on machines without an NVIDIA driver. It knows three
 * cards by PCI address (parsed the way NVML does: hexadecimal fields, any
 * domain width) and refuses every call before nvmlInit_v2, as NVML does.
 */
#include <stdio.h>
#include <string.h>

typedef int nvmlReturn_t;
enum { OK = 0, UNINITIALIZED = 1, INVALID_ARGUMENT = 2, NOT_SUPPORTED = 3, NOT_FOUND = 6 };

struct card {
    unsigned domain, bus, device;
    int temperature, power_mw, fan_percent, sm_mhz; /* -1: not supported */
};

static const struct card cards[] = {
    {0, 0x01, 0, 71, 215500, 55, 1905},
    {0, 0x02, 0, 64, -1, -1, 1500},  /* a card that reports no power and no fan */
    {1, 0x81, 0, 88, 350000, 104, -1},  /* a fan driven past its rated speed */
};
static int initialised;

nvmlReturn_t nvmlInit_v2(void) {
    ++initialised;
    return OK;
}

nvmlReturn_t nvmlShutdown(void) {
    if (!initialised) return UNINITIALIZED;
    --initialised;
    return OK;
}

nvmlReturn_t nvmlDeviceGetHandleByPciBusId_v2(const char* id, const struct card** out) {
    if (!initialised) return UNINITIALIZED;
    unsigned domain, bus, device, function;
    char rest;
    if (sscanf(id, "%x:%x:%x.%x%c", &domain, &bus, &device, &function, &rest) != 4) return INVALID_ARGUMENT;
    for (size_t i = 0; i < sizeof cards / sizeof cards[0]; ++i)
        if (cards[i].domain == domain && cards[i].bus == bus && cards[i].device == device && function == 0) {
            *out = &cards[i];
            return OK;
        }
    return NOT_FOUND;
}

static nvmlReturn_t give(int value, unsigned* out) {
    if (!initialised) return UNINITIALIZED;
    if (value < 0) return NOT_SUPPORTED;
    *out = (unsigned)value;
    return OK;
}

nvmlReturn_t nvmlDeviceGetTemperature(const struct card* c, int sensor, unsigned* out) {
    return sensor == 0 ? give(c->temperature, out) : INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetPowerUsage(const struct card* c, unsigned* out) { return give(c->power_mw, out); }

nvmlReturn_t nvmlDeviceGetFanSpeed(const struct card* c, unsigned* out) { return give(c->fan_percent, out); }

nvmlReturn_t nvmlDeviceGetClockInfo(const struct card* c, int type, unsigned* out) {
    return type == 1 /* SM */ ? give(c->sm_mhz, out) : INVALID_ARGUMENT;
}
