/*
 * Builds candidate passwords from fixed text with decimal numbers between the pieces. The
 * constructor sums the bytes of the head parts and pieces once into fixed_length_, so length only
 * adds each number's digit count. password appends the head parts, then each piece followed by its
 * gap's number. Each template takes its serial from a process-wide atomic counter.
 */
#include "gpu/hashing/password_template.h"

#include <atomic>
#include <charconv>
#include <stdexcept>

namespace zembrel::gpu {

namespace {
// Starts at 1, so a default-constructed template's serial of 0 never equals a constructed one.
// fetch_add keeps serials distinct across threads.
std::atomic<uint64_t> g_next_serial{1};
}  // namespace

// Counts by repeated division: 0 and 9 give 1 (the loop never runs), 10 gives 2, 12345 gives 5,
// and the largest uint64_t gives 20.
size_t decimal_length(uint64_t v) {
    size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

PasswordTemplate::PasswordTemplate(std::vector<std::string> pieces) : PasswordTemplate({}, std::move(pieces)) {}

PasswordTemplate::PasswordTemplate(std::vector<std::shared_ptr<const std::string>> head,
                                   std::vector<std::string> pieces)
    : head_(std::move(head)), pieces_(std::move(pieces)), serial_(g_next_serial.fetch_add(1)) {
    if (pieces_.empty()) throw std::invalid_argument("a password template needs at least one piece");
    for (const auto& part : head_) {
        if (!part) throw std::invalid_argument("a password template's head has a null part");
        fixed_length_ += part->size();
    }
    for (const std::string& p : pieces_) fixed_length_ += p.size();
}

size_t PasswordTemplate::length(const uint64_t* numbers) const {
    size_t n = fixed_length_;
    for (size_t g = 0; g < gaps(); ++g) n += decimal_length(numbers[g]);
    return n;
}

std::string PasswordTemplate::password(const uint64_t* numbers) const {
    std::string out;
    out.reserve(length(numbers));
    // Twenty bytes hold the largest uint64_t, so to_chars cannot run out of room. It writes no
    // terminator, so only [digits, ptr) is appended.
    char digits[20];
    for (const auto& part : head_) out += *part;
    for (size_t g = 0; g < pieces_.size(); ++g) {
        out += pieces_[g];
        // The last piece has no number after it, because gaps() is one less than the number of
        // pieces.
        if (g < gaps()) out.append(digits, std::to_chars(digits, digits + sizeof digits, numbers[g]).ptr);
    }
    return out;
}

}  // namespace zembrel::gpu
