// Tells the operator when the node cannot be read, without flooding the
// console: a node that never answered is named at most every 10 s, a node
// that stops or starts answering again once per change.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

class NodeWatch {
public:
    // The outcome of one chain read of url at now_ms (monotonic); why is the
    // failure's reason.
    void note(bool answered, const std::string& url, const std::string& why, int64_t now_ms, std::ostream& err);
    // Until the node has answered once the miner has no tip to build on and
    // sends nothing.
    bool ever_answered() const { return ever_; }
    bool up() const { return up_; }

    static constexpr int64_t kRepeatMs = 10000;

private:
    bool ever_ = false;
    bool up_ = false;
    bool waiting_said_ = false;
    int64_t last_waiting_line_ = 0;
};
