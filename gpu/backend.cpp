#include <stdexcept>

#include "gpu/backend.h"
#include "gpu/cpu/cpu_backend.h"

namespace zembrel::gpu {

std::vector<std::unique_ptr<Backend>> make_backends(const std::string& selection) {
    std::vector<std::unique_ptr<Backend>> out;
    if (selection.empty() || selection == "auto" || selection == "cpu") {
        // No GPU back end is built in yet, so "auto" is the processor.
        out.push_back(make_cpu_backend());
        return out;
    }
    throw std::runtime_error("GPU_BACKEND must be auto or cpu, got '" + selection + "'");
}

}  // namespace zembrel::gpu
