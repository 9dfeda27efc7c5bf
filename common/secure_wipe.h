// Wiping secrets from memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Overwrites memory in a way the optimiser may not drop.
inline void secure_wipe(void* data, size_t len) {
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (len--) *p++ = 0;
}
