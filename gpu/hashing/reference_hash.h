// The chain's proof of work on the processor: the reference every device's
// results are checked against before a block goes out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gpu/argon2/argon2.h"

namespace zembrel::gpu {

// Argon2id v1.3 with the chain's salt, costs, lanes and tag length.
argon2::Config pow_config();

// The proof-of-work hash, as 64 lower-case hex characters, of a text of
// `size` bytes that is never held whole: each_part hands its pieces, in
// order, to the function it is given.
std::string cpu_pow_hash(size_t size, const std::function<void(const std::function<void(std::string_view)>&)>& each_part);

}  // namespace zembrel::gpu
