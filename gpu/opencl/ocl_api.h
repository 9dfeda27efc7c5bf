// The OpenCL entry points the back end uses, loaded at run time from
// libOpenCL.so.1 so the binaries start on machines without OpenCL.
#pragma once

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>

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
    X(clFinish)
#define ZEMBREL_CL_MEMBER(name) decltype(&::name) name = nullptr;
    ZEMBREL_CL_FUNCTIONS(ZEMBREL_CL_MEMBER)
#undef ZEMBREL_CL_MEMBER
};

// The loaded library, or null when it or one of its functions is missing.
const Api* api();

// Throws std::runtime_error naming the call and the error; allocation
// failures say "out of memory".
void check(cl_int err, const char* call);

}  // namespace zembrel::gpu::ocl
