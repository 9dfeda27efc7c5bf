// What one peer may cost the status API: the API thread shares the machine
// with the devices (the CPU device, and the host side of every card), so a
// client that floods it must not take their time, and must not keep others
// from their answers. Requests of one address are answered at a bounded
// rate (the rest wait their turn, unread, costing nothing) and an address
// holds a bounded number of connections; new connections are taken at a
// bounded rate, the rest wait in the kernel's queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class ApiBudget {
public:
    struct Limits {
        double requests_per_second = 50;  // per address
        double request_burst = 50;
        size_t connections = 64;          // open at once, per address
        double accepts_per_second = 1000; // all addresses together
        double accept_burst = 100;
    };
    ApiBudget() : ApiBudget(Limits{}) {}
    explicit ApiBudget(const Limits& limits);

    // A new connection from address: false when the address already holds
    // its share (the connection is then closed at once).
    bool open(const std::string& address);
    void close(const std::string& address);
    // Forgets the addresses with nothing open and a whole budget, so the
    // table holds the peers of the moment, not every peer of the run.
    void sweep(int64_t now_ms);
    size_t tracked() const { return peers_.size(); }
    // Takes one accept; false when the rate is spent until accept_ready_ms().
    bool take_accept(int64_t now_ms);
    int64_t accept_ready_ms(int64_t now_ms) const;
    // Takes one request of address; false when it must wait until
    // request_ready_ms(address).
    bool take_request(const std::string& address, int64_t now_ms);
    int64_t request_ready_ms(const std::string& address, int64_t now_ms) const;

private:
    struct Bucket {
        double tokens = 0;
        int64_t at_ms = 0;
        void refill(double rate, double burst, int64_t now_ms);
        int64_t ready_ms(double rate, double burst, int64_t now_ms) const;
    };
    struct Peer {
        size_t open = 0;
        Bucket requests;
    };
    Limits limits_;
    Bucket accepts_;
    std::map<std::string, Peer> peers_;
};
