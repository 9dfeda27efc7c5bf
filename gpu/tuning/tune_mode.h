// How the tuner searches for a device's batch.
#pragma once

enum class TuneMode {
    // Grows from the start batch and stops at the first step that gains
    // under the tolerance: quick, and short of the card's last few percent.
    Steps,
    // Starts from one full wave of the device and goes on past flat steps
    // until two in a row gain under half a percent: slower, and at the
    // rate curve's top.
    Saturate,
};

inline const char* tune_mode_name(TuneMode mode) { return mode == TuneMode::Saturate ? "saturate" : "steps"; }
