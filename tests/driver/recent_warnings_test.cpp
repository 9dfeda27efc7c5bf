/*
 * is_warning_line decides whether one of the miner's log lines reports trouble. RecentWarnings
 * keeps the last kKept such lines, each with the time passed to the add that ended it. add takes
 * written text in any pieces and splits it at newlines. It holds an unended tail until its newline
 * comes, and does not keep a very long tail whole. lines gives the kept lines oldest first.
 */
#include "driver/recent_warnings.h"

#include <gtest/gtest.h>

namespace {

// The miner's own lines, as it writes them: what went wrong counts, what
// went well does not.
TEST(RecentWarnings, WhichLinesCount) {
    const struct {
        const char* line;
        // Errors, hangs, failed connects and their reasons, dropped or rejected blocks, node
        // switches, heat pauses, refused reloads and the key-file warning count. Tuning results,
        // accepted blocks, connects, API actions and reload changes do not.
        bool warning;
    } cases[] = {
        {"[gpu] error: CUDA error 700 (sticky)", true},
        {"[gpu] GPU#1 hung: no batch finished in 12 s", true},
        {"[ws] connect failed: ws://127.0.0.1:6061", true},
        {"[ws] reason: connection refused", true},
        {"[block] GPU#0 dropped stale height=7 hash=ab (the node's tip moved)", true},
        {"[block] GPU#0 rejected height=7 hash=ab", true},
        {"[node] http://a has not answered for 10 s; every worker moves to http://b", true},
        {"[gpu] GPU#0 is at 91 C, above the limit of 85 C: paused until it cools below 80 C", true},
        {"[reload] the config file is refused: x; the settings stay as they were", true},
        {"warning: key file k can be read by other users; run chmod 600 k", true},
        {"[tune] best BATCH=256 (1234 H/s)", false},
        {"[block] GPU#0 accepted height=7 hash=ab", false},
        {"[ws] connected: ws://127.0.0.1:6061", false},
        {"[api] pause of every device asked by 127.0.0.1", false},
        {"[reload] changed: --http", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_warning_line(c.line), c.warning) << c.line;
}

// Only the last lines are kept, a line written in pieces counts once it
// ends, and a line that never ends is not kept growing.
TEST(RecentWarnings, TheLastLinesAreKept) {
    RecentWarnings w;
    // Each add ends one warning and one fine line. Numbers 0..24 leave 5..24 as the front shows,
    // so kKept is 20, and the fine lines are never kept.
    for (int i = 0; i < 25; ++i) w.add("[gpu] error: number " + std::to_string(i) + "\n[tune] fine\n", 1000 + i);
    std::vector<RecentWarnings::Line> lines = w.lines();
    ASSERT_EQ(lines.size(), RecentWarnings::kKept);
    EXPECT_EQ(lines.front().text, "[gpu] error: number 5");
    EXPECT_EQ(lines.back().text, "[gpu] error: number 24");
    // The time is that of the add which carried the line's newline, 1000 + 24.
    EXPECT_EQ(lines.back().at_ms, 1024);
    // No newline yet, so nothing new is kept.
    w.add("[ws] connect ", 2000);
    EXPECT_EQ(w.lines().back().text, "[gpu] error: number 24") << "half a line is not a line yet";
    w.add("failed: ws://x\n", 2001);
    EXPECT_EQ(w.lines().back().text, "[ws] connect failed: ws://x");
    // 10000 bytes with no newline.
    w.add(std::string(10000, 'e'), 3000);
    w.add("\n[gpu] error: after it\n", 3001);
    EXPECT_EQ(w.lines().back().text, "[gpu] error: after it") << "the endless line was let go";
    // The line before the last is under 100 bytes, so the long tail did not survive whole.
    EXPECT_LT(w.lines()[w.lines().size() - 2].text.size(), 100u);
}

}  // namespace
