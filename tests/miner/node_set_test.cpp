#include "miner/node_set.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

NodeSet three() { return NodeSet(std::vector<NodeSet::Node>{{"http://a", "ws://a"}, {"http://b", "ws://b"}, {"http://c", "ws://c"}}); }

// Each step is one chain read as the reader reports it, on a clock the test
// gives: which node it read, whether it answered, when it started and
// ended; then the node in use and the line said.
struct Read {
    size_t node;
    bool answered;
    int64_t started, ended;
    size_t in_use;
    std::string line;
};

void run_steps(NodeSet& nodes, const std::vector<Read>& steps) {
    uint64_t generation = nodes.generation();
    for (size_t i = 0; i < steps.size(); ++i) {
        const Read& r = steps[i];
        std::ostringstream lines;
        nodes.note_read(r.node, r.answered, r.started, r.ended, lines);
        EXPECT_EQ(nodes.current(), r.in_use) << "step " << i;
        EXPECT_EQ(lines.str(), r.line) << "step " << i;
        // Every switch, and only a switch, is a new generation.
        EXPECT_EQ(nodes.generation() - generation, r.line.empty() ? 0u : 1u) << "step " << i;
        generation = nodes.generation();
    }
}

// A node that hangs fails over 10 s after its first unanswered read began,
// not after every read has timed out in turn; an answer in between starts
// the count again, and a read begun before a switch counts for nothing.
TEST(NodeSet, FailoverCountsFromTheFirstUnansweredRead) {
    NodeSet nodes = three();
    run_steps(nodes, {
                         {0, true, 0, 100, 0, ""},
                         // /height hangs for its whole 10 s time-out: that alone is 10 s.
                         {0, false, 300, 10300, 1, "[node] http://a has not answered for 10 s; every worker moves to http://b\n"},
                         // The late /diff read of the old node changes nothing.
                         {0, false, 10300, 20300, 1, ""},
                         {1, false, 20400, 21000, 1, ""},
                         {1, true, 21300, 21400, 1, ""},  // answered: the count starts again
                         {1, false, 22000, 23000, 1, ""},
                         {1, false, 23300, 31999, 1, ""},
                         {1, false, 32000, 32100, 2, "[node] http://b has not answered for 10 s; every worker moves to http://c\n"},
                         {2, false, 32200, 42200, 0, "[node] http://c has not answered for 10 s; every worker moves to http://a\n"},
                     });
}

TEST(NodeSet, ASingleNodeIsNeverLeft) {
    NodeSet nodes(std::vector<NodeSet::Node>{{"http://only", "ws://only"}});
    run_steps(nodes, {{0, false, 0, 10000, 0, ""}, {0, false, 10000, 60000, 0, ""}});
}

// While a backup is in use the primary is asked every 30 s, and taken back
// only when its chain is not behind the backup's.
TEST(NodeSet, BackToThePrimaryOnlyWhenItAnswersAndIsNotBehind) {
    NodeSet nodes = three();
    EXPECT_FALSE(nodes.primary_check_due(100000)) << "the primary is in use";
    std::ostringstream lines;
    nodes.note_read(0, false, 0, 10000, lines);
    ASSERT_EQ(nodes.current(), 1u);
    EXPECT_FALSE(nodes.primary_check_due(39999));
    EXPECT_TRUE(nodes.primary_check_due(40000));
    EXPECT_FALSE(nodes.primary_check_due(40001)) << "once per period";
    lines.str("");
    nodes.primary_answered(99, 100, lines);
    EXPECT_EQ(nodes.current(), 1u) << "behind the backup";
    EXPECT_EQ(lines.str(),
              "[node] the primary http://a answers but is behind (height 99, http://b is at 100); staying on http://b\n");
    lines.str("");
    EXPECT_TRUE(nodes.primary_check_due(70000));
    const uint64_t generation = nodes.generation();
    nodes.primary_answered(100, 100, lines);
    EXPECT_EQ(nodes.current(), 0u);
    EXPECT_EQ(lines.str(), "[node] the primary http://a answers again; every worker moves back to it\n");
    EXPECT_EQ(nodes.generation(), generation + 1);
    EXPECT_FALSE(nodes.primary_check_due(200000));
}

// What the operator is shown of each node: a primary that never answered is
// told apart from a spare that was never asked, and the last switch says
// when and why.
TEST(NodeSet, ReportsTellNeverAnsweredFromNotAsked) {
    NodeSet nodes = three();
    EXPECT_EQ(nodes.last_switch().at_ms, -1);
    run_steps(nodes, {{0, false, 0, 5000, 0, ""},
                      {0, false, 5000, 10000, 1, "[node] http://a has not answered for 10 s; every worker moves to http://b\n"},
                      {1, true, 10000, 10100, 1, ""}});
    const NodeSet::Report a = nodes.report(0), b = nodes.report(1), c = nodes.report(2);
    EXPECT_TRUE(a.asked);
    EXPECT_EQ(a.last_answer_ms, -1);
    EXPECT_EQ(a.last_failure_ms, 10000);
    EXPECT_EQ(b.last_answer_ms, 10100);
    EXPECT_FALSE(c.asked);
    const NodeSet::Switch sw = nodes.last_switch();
    EXPECT_EQ(sw.at_ms, 10000);
    EXPECT_EQ(sw.from, 0u);
    EXPECT_EQ(sw.to, 1u);
    EXPECT_EQ(sw.why, "it had not answered for 10 s");
    // The primary's checks count for it, answered or not.
    nodes.primary_unanswered(40000);
    EXPECT_EQ(nodes.report(0).last_failure_ms, 40000);
    ASSERT_TRUE(nodes.primary_check_due(50000));
    std::ostringstream lines;
    nodes.primary_answered(9, 9, lines);
    EXPECT_EQ(nodes.report(0).last_answer_ms, 50000);
    EXPECT_EQ(nodes.current(), 0u);
    EXPECT_EQ(nodes.last_switch().why, "the primary answered again, at height 9");
}

// A reload's list: a node that stays keeps its id (what threads hold for it
// stays right), a new one gets the next id, and the node in use changes only
// when the list left it out.
TEST(NodeSet, AReloadKeepsTheIdsOfTheNodesThatStay) {
    NodeSet nodes = three();
    std::ostringstream lines;
    const uint64_t generation = nodes.generation();
    nodes.replace({{"http://c", "ws://c"}, {"http://d", "ws://d"}, {"http://a", "ws://a"}}, 100, lines);
    EXPECT_EQ(nodes.ids(), (std::vector<size_t>{2, 3, 0}));
    EXPECT_EQ(nodes.primary(), 2u);
    EXPECT_EQ(nodes.current(), 0u) << "the node in use is still in the list";
    EXPECT_EQ(nodes.generation(), generation);
    EXPECT_EQ(nodes.role(0), "backup");
    EXPECT_EQ(nodes.role(1), "left out");
    EXPECT_EQ(nodes.name(1), "http://b") << "a node left out is still known by its id";
    EXPECT_EQ(lines.str(), "[node] the nodes are now http://c http://d http://a\n");
    // Failover follows the new order: after a, the list starts again at c.
    run_steps(nodes, {{0, false, 200, 200 + NodeSet::kFailoverMs, 2,
                       "[node] http://a has not answered for 10 s; every worker moves to http://c\n"}});
    lines.str("");
    nodes.replace({{"http://d", "ws://d"}}, 20000, lines);
    EXPECT_EQ(nodes.current(), 3u) << "the node in use was left out";
    EXPECT_EQ(lines.str(), "[node] the nodes are now http://d\n"
                           "[node] http://c is no longer in the list; every worker moves to http://d\n");
    EXPECT_EQ(nodes.last_switch().why, "a reload left http://c out");
    lines.str("");
    nodes.replace({{"http://d", "ws://d"}}, 30000, lines);
    EXPECT_EQ(lines.str(), "") << "the same list changes nothing";
}

}  // namespace

