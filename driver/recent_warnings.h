// The last warning and error lines the miner wrote, for the status page: an
// operator who opens it after a night sees what went wrong without the log.
// Which lines count is decided here, in one place, from their words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Whether a console line tells of something that went wrong.
bool is_warning_line(const std::string& line);

class RecentWarnings {
public:
    struct Line {
        int64_t at_ms = 0;  // monotonic
        std::string text;   // without its newline
    };
    static constexpr size_t kKept = 20;

    // Text as the console's error output takes it: whole lines, or the start
    // of one (kept until its end comes).
    void add(const std::string& text, int64_t now_ms);
    // Oldest first.
    std::vector<Line> lines() const;

private:
    mutable std::mutex mu_;
    std::string partial_;
    std::deque<Line> lines_;
};
