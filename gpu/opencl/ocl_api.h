// The OpenCL entry points the back end uses, loaded at run time from
// libOpenCL.so.1 so the binaries start on machines without OpenCL.
#pragma once

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <CL/cl_ext.h>

#include <string>

#include "gpu/device/device_error.h"

namespace zembrel::gpu::ocl {

struct Api {
#define ZEMBREL_CL_FUNCTIONS(X)  \
    X(clGetPlatformIDs)          \
    X(clGetPlatformInfo)         \
    X(clGetDeviceIDs)            \
    X(clGetDeviceInfo)           \
    X(clCreateContext)           \
    X(clReleaseContext)          \
    X(clCreateCommandQueue)      \
    X(clReleaseCommandQueue)     \
    X(clCreateProgramWithSource) \
    X(clBuildProgram)            \
    X(clGetProgramBuildInfo)     \
    X(clReleaseProgram)          \
    X(clCreateKernel)            \
    X(clReleaseKernel)           \
    X(clSetKernelArg)            \
    X(clCreateBuffer)            \
    X(clReleaseMemObject)        \
    X(clEnqueueWriteBuffer)      \
    X(clEnqueueReadBuffer)       \
    X(clEnqueueNDRangeKernel)    \
    X(clFlush)                   \
    X(clFinish)
#define ZEMBREL_CL_MEMBER(name) decltype(&::name) name = nullptr;
    ZEMBREL_CL_FUNCTIONS(ZEMBREL_CL_MEMBER)
#undef ZEMBREL_CL_MEMBER
};

// The loaded library, or null when it or one of its functions is missing.
const Api* api();

// Throws a DeviceError naming the call and the error; allocation failures
// say "out of memory". after_run: the call waited for queued work (a finish,
// a blocking read or write), where a kernel's failure shows.
//
// Sticky (the context must go): a lost device or queue anywhere, and at a
// wait CL_OUT_OF_RESOURCES and a failed event. OpenCL leaves a queue's state
// undefined once a command has failed, and drivers report a kernel that
// faulted or was killed (NVIDIA: illegal address, Xid) as CL_OUT_OF_RESOURCES
// at the next wait, after which every command on that context fails. The
// same code from an allocation is only a shortage.
void check(cl_int err, const char* call, bool after_run = false);

}  // namespace zembrel::gpu::ocl
