/*
 * Loads the OpenCL library once per process and turns OpenCL error codes into DeviceError
 * exceptions. api resolves every function listed in ZEMBREL_CL_FUNCTIONS. check maps a failing
 * code to a message and decides whether the error leaves the context unusable.
 */
#include "gpu/opencl/ocl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

#include "gpu/device/device_error.h"

namespace zembrel::gpu::ocl {

const Api* api() {
    // The static locals and call_once make loading happen once across threads. A failed load is
    // not retried, so the result stays null. The library is never closed, so the resolved pointers
    // stay valid.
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

void check(cl_int err, const char* call, bool after_run) {
    if (err == CL_SUCCESS) return;
    std::string what;
    bool sticky = false;
    switch (err) {
        case CL_MEM_OBJECT_ALLOCATION_FAILURE: what = "out of memory (CL_MEM_OBJECT_ALLOCATION_FAILURE)"; break;
        case CL_OUT_OF_RESOURCES:
            // After a wait this code reports a kernel that failed, which is sticky; from an
            // allocation it is only a shortage.
            sticky = after_run;
            what = after_run ? "CL_OUT_OF_RESOURCES (the device failed running a kernel)"
                             : "out of memory (CL_OUT_OF_RESOURCES)";
            break;
        case CL_OUT_OF_HOST_MEMORY: what = "out of memory (CL_OUT_OF_HOST_MEMORY)"; break;
        case CL_INVALID_BUFFER_SIZE: what = "out of memory (CL_INVALID_BUFFER_SIZE)"; break;
        case CL_BUILD_PROGRAM_FAILURE: what = "CL_BUILD_PROGRAM_FAILURE"; break;
        case CL_INVALID_WORK_GROUP_SIZE: what = "CL_INVALID_WORK_GROUP_SIZE"; break;
        case CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST:
            sticky = after_run;
            what = "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST (earlier work on the device failed)";
            break;
        case CL_DEVICE_NOT_AVAILABLE: sticky = true; what = "CL_DEVICE_NOT_AVAILABLE"; break;
        case CL_INVALID_CONTEXT: sticky = true; what = "CL_INVALID_CONTEXT"; break;
        case CL_INVALID_COMMAND_QUEUE: sticky = true; what = "CL_INVALID_COMMAND_QUEUE"; break;
        default:
            // Codes beyond the standard's are a driver's own word for a
            // failed kernel (NVIDIA's -9999: an illegal read or write).
            sticky = after_run && err < -1000;
            what = "error " + std::to_string(err);
            break;
    }
    throw DeviceError(std::string("OpenCL ") + call + " failed: " + what, sticky);
}

}  // namespace zembrel::gpu::ocl
