#include "gpu/opencl/ocl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

namespace zembrel::gpu::ocl {

const Api* api() {
    static Api loaded;
    static const Api* result = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        bool ok = true;
#define ZEMBREL_CL_LOAD(name)                                                           \
    loaded.name = reinterpret_cast<decltype(loaded.name)>(dlsym(lib, #name));           \
    ok = ok && loaded.name != nullptr;
        ZEMBREL_CL_FUNCTIONS(ZEMBREL_CL_LOAD)
#undef ZEMBREL_CL_LOAD
        if (ok) result = &loaded;
    });
    return result;
}

void check(cl_int err, const char* call) {
    if (err == CL_SUCCESS) return;
    std::string what;
    switch (err) {
        case CL_MEM_OBJECT_ALLOCATION_FAILURE: what = "out of memory (CL_MEM_OBJECT_ALLOCATION_FAILURE)"; break;
        case CL_OUT_OF_RESOURCES: what = "out of memory (CL_OUT_OF_RESOURCES)"; break;
        case CL_OUT_OF_HOST_MEMORY: what = "out of memory (CL_OUT_OF_HOST_MEMORY)"; break;
        case CL_INVALID_BUFFER_SIZE: what = "out of memory (CL_INVALID_BUFFER_SIZE)"; break;
        case CL_BUILD_PROGRAM_FAILURE: what = "CL_BUILD_PROGRAM_FAILURE"; break;
        case CL_DEVICE_NOT_AVAILABLE: what = "CL_DEVICE_NOT_AVAILABLE"; break;
        case CL_INVALID_WORK_GROUP_SIZE: what = "CL_INVALID_WORK_GROUP_SIZE"; break;
        default: what = "error " + std::to_string(err); break;
    }
    throw std::runtime_error(std::string("OpenCL ") + call + " failed: " + what);
}

}  // namespace zembrel::gpu::ocl
