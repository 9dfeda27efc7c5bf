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
        bool up;
    } steps[] = {
        {false, 1000, waiting, false},
        {false, 5000, "", false},
        {false, 10999, "", false},
        {false, 11000, waiting, false},
        {true, 12000, "[node] http://n:8000 answers; mining\n", true},
        {true, 13000, "", true},
        // A missed read now and then is no outage.
        {false, 14000, "", true},
        {false, 16999, "", true},
        {true, 17000, "", true},
        {false, 18000, "", true},
        {false, 20999, "", true},
        {false, 21000, "[node] http://n:8000 stopped answering: refused (mining on the last known tip)\n", false},
        {false, 60000, "", false},
        {true, 61000, "[node] http://n:8000 answers again\n", true},
    };
    NodeWatch watch;
    for (const auto& s : steps) {
        std::ostringstream out;
        watch.note(s.answered, url, "refused", s.now_ms, out);
        EXPECT_EQ(out.str(), s.line) << "at " << s.now_ms;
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
