// Passwords that share all their bytes but a few decimal numbers, such as the
// texts of one mining round's candidates: head pieces[0] n0 pieces[1] n1 ...
// pieces[k].
// Hashing them from the template digests the shared bytes once instead of
// once per password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zembrel::gpu {

class PasswordTemplate {
public:
    PasswordTemplate() = default;
    // At least one piece; pieces.size() - 1 numbers fill the gaps.
    explicit PasswordTemplate(std::vector<std::string> pieces);
    // The same, with head before pieces[0]: parts shared with whoever made
    // them, not copied (a block's transactions, megabytes that every round's
    // template has in common).
    PasswordTemplate(std::vector<std::shared_ptr<const std::string>> head, std::vector<std::string> pieces);

    size_t gaps() const { return pieces_.empty() ? 0 : pieces_.size() - 1; }
    // The bytes before pieces()[0], in parts; none unless given.
    const std::vector<std::shared_ptr<const std::string>>& head() const { return head_; }
    const std::vector<std::string>& pieces() const { return pieces_; }
    // numbers points at gaps() numbers.
    std::string password(const uint64_t* numbers) const;
    size_t length(const uint64_t* numbers) const;
    // Different for every template made, so a cache can tell them apart.
    uint64_t serial() const { return serial_; }

private:
    std::vector<std::shared_ptr<const std::string>> head_;
    std::vector<std::string> pieces_;
    size_t fixed_length_ = 0;
    uint64_t serial_ = 0;
};

// Decimal digits of v, as written into a gap.
size_t decimal_length(uint64_t v);

}  // namespace zembrel::gpu
