/*
 * A stand-in for libcudart.so.13, for a build linked with the shared CUDA
 * runtime on a machine without a card: one device whose host calls behave
 * like the runtime's (memory, copies, streams, events, the per-thread error
 * state, a context made with flags), and whose kernels run nothing, so a
 * unit's self-test must refuse it. It records every call, and a test can
 * make the next call of a name fail, once or, sticky, until
 * cudaDeviceReset, through zembrel_cudart_standin_*; a run of the miner
 * leaves the record in the file ZEMBREL_CUDART_LOG names.
 */
#include <cuda_runtime_api.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static char* log_text;
static size_t log_len, log_cap;
static int context_made;
static unsigned context_flags, pending_flags;
static char fail_call[64];
static cudaError_t fail_error, sticky_error;
static int fail_sticky;
static __thread int current_device;
static __thread cudaError_t last_error;

static void record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void record(const char* fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (n > (int)sizeof line - 2) n = sizeof line - 2;
    line[n++] = '\n';
    pthread_mutex_lock(&mu);
    if (log_len + n + 1 > log_cap) {
        log_cap = (log_len + n + 1) * 2;
        log_text = realloc(log_text, log_cap);
    }
    memcpy(log_text + log_len, line, n);
    log_len += n;
    log_text[log_len] = 0;
    pthread_mutex_unlock(&mu);
}

/* The calls a test looks at: the log, and failures to inject. */
const char* zembrel_cudart_standin_log(void) { return log_text ? log_text : ""; }
void zembrel_cudart_standin_clear(void) {
    pthread_mutex_lock(&mu);
    log_len = 0;
    if (log_text) log_text[0] = 0;
    pthread_mutex_unlock(&mu);
}
void zembrel_cudart_standin_fail(const char* call, int error, int sticky) {
    pthread_mutex_lock(&mu);
    snprintf(fail_call, sizeof fail_call, "%s", call);
    fail_error = (cudaError_t)error;
    fail_sticky = sticky;
    pthread_mutex_unlock(&mu);
}

/* For a run of the miner itself: the log goes where ZEMBREL_CUDART_LOG says. */
__attribute__((destructor)) static void write_log(void) {
    const char* path = getenv("ZEMBREL_CUDART_LOG");
    if (!path || !log_text) return;
    FILE* f = fopen(path, "w");
    if (!f) return;
    fputs(log_text, f);
    fclose(f);
}

/* What call `name` returns before doing anything: an injected or sticky error. */
static cudaError_t enter(const char* name) {
    cudaError_t e = cudaSuccess;
    pthread_mutex_lock(&mu);
    if (sticky_error) {
        e = sticky_error;
    } else if (fail_call[0] && strcmp(fail_call, name) == 0) {
        e = fail_error;
        if (fail_sticky) sticky_error = e;
        fail_call[0] = 0;
    }
    pthread_mutex_unlock(&mu);
    if (e) last_error = e;
    return e;
}

/* Since CUDA 12 any call that needs the device makes its context. */
static void need_context(const char* by) {
    pthread_mutex_lock(&mu);
    if (!context_made) {
        context_made = 1;
        context_flags = pending_flags;
        pthread_mutex_unlock(&mu);
        record("context %d made by %s flags=%u", current_device, by, context_flags);
        return;
    }
    pthread_mutex_unlock(&mu);
}

#define ENTER(name)                        \
    do {                                   \
        cudaError_t e_ = enter(#name);     \
        if (e_) {                          \
            record(#name " -> %d", (int)e_); \
            return e_;                     \
        }                                  \
    } while (0)

cudaError_t cudaGetDeviceCount(int* n) {
    record("cudaGetDeviceCount");
    *n = 1;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp* p, int device) {
    record("cudaGetDeviceProperties %d", device);
    if (device != 0) return last_error = cudaErrorInvalidDevice;
    memset(p, 0, sizeof *p);
    snprintf(p->name, sizeof p->name, "Stand-in GPU");
    p->major = 8;
    p->minor = 6;
    p->pciBusID = 0x2a;
    return cudaSuccess;
}

cudaError_t cudaInitDevice(int device, unsigned device_flags, unsigned flags) {
    record("cudaInitDevice %d flags=%u init_flags=%u", device, device_flags, flags);
    ENTER(cudaInitDevice);
    if (device != 0) return last_error = cudaErrorInvalidDevice;
    if (flags & cudaInitDeviceFlagsAreValid) pending_flags = device_flags;
    need_context("cudaInitDevice");
    return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned flags) {
    record("cudaSetDeviceFlags %u", flags);
    ENTER(cudaSetDeviceFlags);
    pending_flags = flags;
    need_context("cudaSetDeviceFlags");
    context_flags = flags;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    record("cudaSetDevice %d", device);
    ENTER(cudaSetDevice);
    if (device != 0) return last_error = cudaErrorInvalidDevice;
    current_device = device;
    need_context("cudaSetDevice");
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    *device = current_device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned* flags) {
    *flags = context_flags | cudaDeviceMapHost;
    return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total) {
    record("cudaMemGetInfo");
    ENTER(cudaMemGetInfo);
    need_context("cudaMemGetInfo");
    *free_bytes = *total = (size_t)8 << 30;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** p, size_t bytes) {
    record("cudaMalloc %zu", bytes);
    ENTER(cudaMalloc);
    need_context("cudaMalloc");
    *p = calloc(1, bytes);
    return *p ? cudaSuccess : (last_error = cudaErrorMemoryAllocation);
}

cudaError_t cudaFree(void* p) {
    record("cudaFree");
    free(p);
    return enter("cudaFree");
}

cudaError_t cudaMallocHost(void** p, size_t bytes) {
    record("cudaMallocHost %zu", bytes);
    ENTER(cudaMallocHost);
    *p = malloc(bytes);
    return *p ? cudaSuccess : (last_error = cudaErrorMemoryAllocation);
}

cudaError_t cudaFreeHost(void* p) {
    record("cudaFreeHost");
    free(p);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, enum cudaMemcpyKind kind, cudaStream_t s) {
    (void)kind;
    (void)s;
    record("cudaMemcpyAsync %zu", bytes);
    ENTER(cudaMemcpyAsync);
    memcpy(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* s, unsigned flags) {
    record("cudaStreamCreateWithFlags %u", flags);
    ENTER(cudaStreamCreateWithFlags);
    *s = (cudaStream_t)malloc(1);
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t s) {
    record("cudaStreamDestroy");
    free(s);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t s) {
    (void)s;
    record("cudaStreamSynchronize");
    ENTER(cudaStreamSynchronize);
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t s, cudaEvent_t e, unsigned flags) {
    (void)s;
    (void)e;
    (void)flags;
    record("cudaStreamWaitEvent");
    ENTER(cudaStreamWaitEvent);
    return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* e, unsigned flags) {
    record("cudaEventCreateWithFlags %u", flags);
    ENTER(cudaEventCreateWithFlags);
    *e = (cudaEvent_t)malloc(1);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t e, cudaStream_t s) {
    (void)e;
    (void)s;
    record("cudaEventRecord");
    ENTER(cudaEventRecord);
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t e) {
    record("cudaEventDestroy");
    free(e);
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
    record("cudaDeviceSynchronize");
    ENTER(cudaDeviceSynchronize);
    return cudaSuccess;
}

cudaError_t cudaDeviceReset(void) {
    record("cudaDeviceReset");
    pthread_mutex_lock(&mu);
    context_made = 0;
    context_flags = pending_flags = 0;
    sticky_error = cudaSuccess;
    pthread_mutex_unlock(&mu);
    return cudaSuccess;
}

/* A sticky error stays; any other is cleared by being read. */
cudaError_t cudaGetLastError(void) {
    record("cudaGetLastError");
    cudaError_t e = sticky_error ? sticky_error : last_error;
    last_error = cudaSuccess;
    return e;
}

const char* cudaGetErrorString(cudaError_t e) {
    switch (e) {
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorInvalidValue: return "invalid argument";
        default: return "stand-in error";
    }
}

const char* cudaGetErrorName(cudaError_t e) {
    switch (e) {
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        default: return "cudaErrorStandIn";
    }
}

/* What nvcc's generated code calls to register and launch kernels. */
void** __cudaRegisterFatBinary(void* fat) {
    static void* handle;
    (void)fat;
    return &handle;
}
void __cudaRegisterFatBinaryEnd(void** h) { (void)h; }
void __cudaUnregisterFatBinary(void** h) { (void)h; }
char __cudaInitModule(void** h) {
    (void)h;
    return 0;
}
void __cudaRegisterFunction(void** h, const char* host, char* dev, const char* name, int limit, uint3* tid, uint3* bid,
                            dim3* bdim, dim3* gdim, int* wsize) {
    (void)h, (void)host, (void)dev, (void)name, (void)limit, (void)tid, (void)bid, (void)bdim, (void)gdim, (void)wsize;
}
void __cudaRegisterVar(void** h, char* host, char* dev, const char* name, int ext, size_t size, int constant,
                       int global) {
    (void)h, (void)host, (void)dev, (void)name, (void)ext, (void)size, (void)constant, (void)global;
}

static __thread dim3 config_grid, config_block;
static __thread size_t config_shared;
static __thread void* config_stream;

unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, size_t shared, void* stream) {
    config_grid = grid;
    config_block = block;
    config_shared = shared;
    config_stream = stream;
    return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, size_t* shared, void* stream) {
    *grid = config_grid;
    *block = config_block;
    *shared = config_shared;
    *(void**)stream = config_stream;
    return cudaSuccess;
}

cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* fun) {
    *kernel = (cudaKernel_t)fun;
    return cudaSuccess;
}

/* The kernels run nothing: the device's results stay zero. */
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t shared,
                               cudaStream_t stream) {
    (void)kernel, (void)args, (void)stream;
    record("launch grid=%u block=%u shared=%zu", grid.x, block.x, shared);
    ENTER(__cudaLaunchKernel);
    return cudaSuccess;
}

/* A card of 82 multiprocessors that each hold 16 blocks of any kernel. */
cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* blocks, const void* func, int block_size,
                                                                   size_t shared, unsigned flags) {
    (void)func, (void)flags;
    record("cudaOccupancyMaxActiveBlocksPerMultiprocessor block=%d shared=%zu", block_size, shared);
    ENTER(cudaOccupancyMaxActiveBlocksPerMultiprocessor);
    need_context("cudaOccupancyMaxActiveBlocksPerMultiprocessor");
    *blocks = 16;
    return cudaSuccess;
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const void* func, int block_size,
                                                          size_t shared) {
    return cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(blocks, func, block_size, shared, 0);
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
    record("cudaDeviceGetAttribute %d %d", (int)attr, device);
    ENTER(cudaDeviceGetAttribute);
    if (device != 0) return last_error = cudaErrorInvalidDevice;
    if (attr != cudaDevAttrMultiProcessorCount) return last_error = cudaErrorInvalidValue;
    *value = 82;
    return cudaSuccess;
}
