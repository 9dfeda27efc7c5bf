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

// An outage is counted from the start of the first unanswered read: a read
// that hung for 10 s before failing is an outage when it fails, and a read
// still waiting is one after 3 s, before it fails.
TEST(NodeWatch, AnOutageCountsFromWhenTheReadWasMade) {
    const std::string url = "http://n:8000";
    NodeWatch watch;
    std::ostringstream out;
    watch.note(true, url, "", 0, 0, out);
    watch.note(false, url, "timed out", 1000, 11000, out);
    EXPECT_EQ(out.str(), "[node] http://n:8000 stopped answering: timed out (mining on the last known tip)\n");
    EXPECT_FALSE(watch.up());

    NodeWatch frozen;
    std::ostringstream lines;
    frozen.note(true, url, "", 0, 0, lines);
    frozen.note_waiting(url, 1000, 3999, lines);
    EXPECT_EQ(lines.str(), "");
    EXPECT_TRUE(frozen.up());
    frozen.note_waiting(url, 1000, 4000, lines);
    frozen.note_waiting(url, 1000, 9000, lines);
    frozen.note(false, url, "timed out", 1000, 11000, lines);
    EXPECT_EQ(lines.str(), "[node] http://n:8000 stopped answering: no answer for 3 s (mining on the last known tip)\n");
    EXPECT_FALSE(frozen.up());
    frozen.note(true, url, "", 12000, 12000, lines);
    EXPECT_TRUE(frozen.up());

    // A node never heard from is not said to have stopped.
    NodeWatch never;
    std::ostringstream none;
    never.note_waiting(url, 0, 60000, none);
    EXPECT_EQ(none.str(), "");
}

TEST(NodeWatch, ANodeThatAnswersAtOnceIsNotAnnounced) {
    NodeWatch watch;
    std::ostringstream out;
    watch.note(true, "u", "", 0, out);
    EXPECT_EQ(out.str(), "");
}

}  // namespace
