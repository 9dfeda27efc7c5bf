// A reading that can go missing (a node's answers, its tip, its
// difficulty): said once when it has been missing for a while, so that a
// read missed now and then is no outage, and once when it is back.
#pragma once

#include <cstdint>

class Outage {
public:
    enum class Say { Nothing, Gone, Back };

    // The outcome of one reading at now_ms (monotonic).
    Say note(bool ok, int64_t now_ms, int64_t report_after_ms) { return note(ok, now_ms, now_ms, report_after_ms); }
    // The same for a reading that began at began_ms: a failed one (or one
    // still unanswered at now_ms) has been missing since it began, not
    // since it gave up.
    Say note(bool ok, int64_t began_ms, int64_t now_ms, int64_t report_after_ms) {
        if (ok) {
            const bool was_said = said_;
            since_ms_ = -1;
            said_ = false;
            return was_said ? Say::Back : Say::Nothing;
        }
        if (since_ms_ < 0) since_ms_ = began_ms;
        if (said_ || now_ms - since_ms_ < report_after_ms) return Say::Nothing;
        said_ = true;
        return Say::Gone;
    }

    // Whether the reading has been said to be missing (and not yet back).
    bool said() const { return said_; }

private:
    int64_t since_ms_ = -1;  // the first failed reading since the last good one
    bool said_ = false;
};
