/*
 * Turns the back-end setting into the back ends a run uses. Auto probes CUDA, then OpenCL GPUs,
 * and falls back to the CPU; an explicit name gives that one back end, or throws when this build
 * lacks it. The two local helpers hide the build flags and return null for a back end that is not
 * compiled in.
 */
#include <stdexcept>

#include "gpu/device/backend_factory.h"
#include "gpu/cpu/cpu_backend.h"
#ifdef ZEMBREL_WITH_CUDA
#include "gpu/cuda/cuda_backend.h"
#endif
#ifdef ZEMBREL_WITH_OPENCL
#include "gpu/opencl/opencl_backend.h"
#endif

namespace zembrel::gpu {

namespace {

std::unique_ptr<Backend> cuda_backend() {
#ifdef ZEMBREL_WITH_CUDA
    return make_cuda_backend();
#else
    return nullptr;
#endif
}

// gpus_only is passed through: auto asks for GPUs alone, while an explicit opencl takes every
// OpenCL device.
std::unique_ptr<Backend> opencl_backend(bool gpus_only) {
#ifdef ZEMBREL_WITH_OPENCL
    return make_opencl_backend(gpus_only);
#else
    (void)gpus_only;
    return nullptr;
#endif
}

}  // namespace

// The order is the same order auto tries, and cpu is always last.
std::vector<std::string> built_in_backends() {
    std::vector<std::string> names;
#ifdef ZEMBREL_WITH_CUDA
    names.push_back("cuda");
#endif
#ifdef ZEMBREL_WITH_OPENCL
    names.push_back("opencl");
#endif
    names.push_back("cpu");
    return names;
}

std::vector<std::unique_ptr<Backend>> make_backends(const DeviceSettings& settings, std::string* why) {
    const std::string& selection = settings.backend;
    const std::string named = settings.backend_source + "=" + selection;
    std::vector<std::unique_ptr<Backend>> out;
    auto say = [&](const std::string& text) {
        if (why) *why = text;
    };
    auto take = [&](std::unique_ptr<Backend> b, const char* missing) {
        if (!b) throw std::runtime_error(named + ": " + missing);
        out.push_back(std::move(b));
        return std::move(out);
    };
    if (selection.empty() || selection == "auto") {
        // Both candidates are built before either is probed. One wins only if its enumerate()
        // lists at least one device.
        std::unique_ptr<Backend> candidates[] = {cuda_backend(), opencl_backend(true)};
        const char* found[] = {"NVIDIA GPUs found: mining with CUDA", "no CUDA GPU; OpenCL GPUs found: mining with OpenCL"};
        for (size_t i = 0; i < 2; ++i) {
            if (candidates[i] && !candidates[i]->enumerate().empty()) {
                say(found[i]);
                out.push_back(std::move(candidates[i]));
                return out;
            }
        }
        // A rig whose GPU driver is broken lands here: it must not go unnoticed.
        say("no CUDA or OpenCL GPU found; mining on the CPU");
        out.push_back(make_cpu_backend(settings.cpu));
        return out;
    }
    say(named);
    if (selection == "cuda") return take(cuda_backend(), "this build has no CUDA back end (no CUDA toolkit at build time)");
    if (selection == "opencl") return take(opencl_backend(false), "this build has no OpenCL back end");
    // make_cpu_backend never yields null here, so the empty text is never shown; it can still
    // throw for unusable settings.
    if (selection == "cpu") return take(make_cpu_backend(settings.cpu), "");
    throw std::runtime_error(settings.backend_source + " must be auto, cuda, opencl or cpu, got '" + selection + "'");
}

}  // namespace zembrel::gpu
