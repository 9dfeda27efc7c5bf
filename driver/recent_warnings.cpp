#include "driver/recent_warnings.h"

#include <algorithm>
#include <cctype>

namespace {

// Words of the lines that tell of a fault, a loss or a refusal; a line's
// detail line ("[ws] reason: ...") goes with it.
const char* const kWarningWords[] = {
    "error",     "failed",       "cannot",   " hung",          " dropped ", "rejected", "has not answered",
    "refused",   "above the limit", "warning", "[ws] reason:", "is gone",   "lost",     "no longer in the list",
    "not answering", "is behind", "unconfirmed",
};

}  // namespace

bool is_warning_line(const std::string& line) {
    std::string lower(line);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* w : kWarningWords)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

void RecentWarnings::add(const std::string& text, int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    partial_ += text;
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = partial_.substr(start, end - start);
        if (line.empty() || !is_warning_line(line)) continue;
        lines_.push_back({now_ms, std::move(line)});
        if (lines_.size() > kKept) lines_.pop_front();
    }
    partial_.erase(0, start);
    // A line that never ends must not grow without bound.
    if (partial_.size() > 4096) partial_.clear();
}

std::vector<RecentWarnings::Line> RecentWarnings::lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {lines_.begin(), lines_.end()};
}
