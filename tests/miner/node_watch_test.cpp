#include "miner/node_watch.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(NodeWatch, OneLinePerChangeAndAWaitingLineEveryTenSeconds) {
    const std::string url = "http://n:8000";
    const std::string waiting =
        "[node] cannot reach http://n:8000: refused (waiting for it; no blocks are built until it answers)\n";
    const struct {
        bool answered;
        int64_t now_ms;
        std::string line;
        bool ever, up;
    } steps[] = {
        {false, 1000, waiting, false, false},
        {false, 5000, "", false, false},
        {false, 10999, "", false, false},
        {false, 11000, waiting, false, false},
        {true, 12000, "[node] http://n:8000 answers; mining\n", true, true},
        {true, 13000, "", true, true},
        {false, 14000, "[node] http://n:8000 stopped answering: refused (mining on the last known tip)\n", true, false},
        {false, 60000, "", true, false},
        {true, 61000, "[node] http://n:8000 answers again\n", true, true},
    };
    NodeWatch watch;
    for (const auto& s : steps) {
        std::ostringstream out;
        watch.note(s.answered, url, "refused", s.now_ms, out);
        EXPECT_EQ(out.str(), s.line) << "at " << s.now_ms;
        EXPECT_EQ(watch.ever_answered(), s.ever) << "at " << s.now_ms;
        EXPECT_EQ(watch.up(), s.up) << "at " << s.now_ms;
    }
}

TEST(NodeWatch, ANodeThatAnswersAtOnceIsNotAnnounced) {
    NodeWatch watch;
    std::ostringstream out;
    watch.note(true, "u", "", 0, out);
    EXPECT_EQ(out.str(), "");
}

}  // namespace
