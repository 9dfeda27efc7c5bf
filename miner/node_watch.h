// Tells the operator when the node cannot be read, without flooding the
// console: a node that never answered is named at most every 10 s; a node
// that answered is said to have stopped once its reads have failed for
// kDownMs (a flaky node that misses a read now and then is no outage), and
// to answer again once it does.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "miner/outage.h"

class NodeWatch {
public:
    // The outcome of one chain read of url at now_ms (monotonic); why is the
    // failure's reason. A failed read counts as unanswered from began_ms, when
    // it was made.
    void note(bool answered, const std::string& url, const std::string& why, int64_t began_ms, int64_t now_ms,
              std::ostream& err);
    void note(bool answered, const std::string& url, const std::string& why, int64_t now_ms, std::ostream& err) {
        note(answered, url, why, now_ms, now_ms, err);
    }
    // A read of url made at began_ms is still unanswered at now_ms: a node
    // that froze is said to have stopped answering while the read waits, not
    // only once it times out.
    void note_waiting(const std::string& url, int64_t began_ms, int64_t now_ms, std::ostream& err);
    // False from the start until the node answers, and while it is said to
    // have stopped answering.
    bool up() const { return ever_ && !outage_.said(); }
    // Whether the node has answered once.
    bool answered() const { return ever_; }

    static constexpr int64_t kRepeatMs = 10000;
    static constexpr int64_t kDownMs = 3000;

private:
    bool ever_ = false;  // the node has answered once
    bool waiting_said_ = false;
    int64_t last_waiting_line_ = 0;
    Outage outage_;  // once it has answered
};
