/*
 * A stand-in for libcudart.so.13, for a build linked with the shared CUDA
 * runtime on a machine without a card: one device whose host calls behave
 * like the runtime's (memory, copies, streams, events, the per-thread error
 * state, a context made with flags), and whose kernels run nothing, so a
 * unit's self-test must refuse it. It records every call, and a test can
 * make the next call of a name fail, once or, sticky, until
 * cudaDeviceReset, through zembrel_cudart_standin_*; a run of the miner
 * leaves the record in the file ZEMBREL_CUDART_LOG names.
 *
 * A test may instead have the kernels run (zembrel_cudart_standin_run_kernels,
 * their effects in cudart_standin_kernels.cpp). The device then works as
 * one does with two streams: whatever is queued waits in its stream until
 * the host waits for something, and the device then takes the streams'
 * work in turns, a fill one slice at a time, so that two fills that nothing
 * orders run side by side, each slice of one between slices of the other.
 * Fills that share memory without an order then compute wrong tags, and a
 * fill that waits for another never runs beside it: the stand-in counts the
 * fill launches that ran beside another's
 * (zembrel_cudart_standin_fills_side_by_side).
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
static int forced_flags = -1;

/* ---- The device, when its kernels run ---------------------------------- */

void zembrel_standin_prepare(void* const* ptrs, const unsigned* nums, unsigned grid, unsigned block);
void zembrel_standin_fill_slice(void* const* ptrs, const unsigned* nums, unsigned hashes, unsigned slice);
void zembrel_standin_tag(void* const* ptrs, const unsigned* nums, unsigned grid, unsigned block);

enum op_kind { OP_COPY, OP_PREPARE, OP_FILL, OP_TAG, OP_RECORD, OP_WAIT };

struct op {
    enum op_kind kind;
    void* ptrs[5];
    unsigned nums[11];
    unsigned grid, block;
    size_t bytes;                 /* OP_COPY: ptrs[0] <- ptrs[1] */
    unsigned next_slice;          /* OP_FILL: the next slice to fill */
    int beside;                   /* OP_FILL: ran beside another stream's fill */
    struct CUevent_st* event;     /* OP_RECORD, OP_WAIT */
    unsigned long long target;    /* OP_WAIT: the record it waits for */
    struct op* next;
};

struct CUstream_st {
    int id;
    struct op *head, *tail;
    struct CUstream_st* next;
};

struct CUevent_st {
    unsigned long long recorded, completed;
};

/* Guards the streams and their work; taken before mu, never after. */
static pthread_mutex_t device_mu = PTHREAD_MUTEX_INITIALIZER;
static int run_kernels;
static struct CUstream_st* streams;
static int stream_count;
static unsigned long long side_by_side;
static int broken_stream;

/* The names nvcc registered the kernels' host stubs under. */
static struct {
    const void* host;
    char name[32];
} kernels[8];
static int kernel_count;

static const char* kernel_name(const void* host) {
    for (int i = 0; i < kernel_count; ++i)
        if (kernels[i].host == host) return kernels[i].name;
    return "?";
}

void zembrel_cudart_standin_run_kernels(int on) {
    pthread_mutex_lock(&device_mu);
    run_kernels = on;
    pthread_mutex_unlock(&device_mu);
}
unsigned long long zembrel_cudart_standin_fills_side_by_side(void) {
    pthread_mutex_lock(&device_mu);
    unsigned long long n = side_by_side;
    pthread_mutex_unlock(&device_mu);
    return n;
}
/* The fills of the nth stream made from now on (1: the next) leave a
   wrong last block in their first hash; 0: no stream's. */
void zembrel_cudart_standin_break_stream(int nth) {
    pthread_mutex_lock(&device_mu);
    broken_stream = nth > 0 ? stream_count + nth : 0;
    pthread_mutex_unlock(&device_mu);
}
/* The flags every context is made with from now on, whatever was asked;
   negative: the ones asked. */
void zembrel_cudart_standin_force_flags(int flags) {
    pthread_mutex_lock(&mu);
    forced_flags = flags;
    pthread_mutex_unlock(&mu);
}

static void enqueue(struct CUstream_st* s, struct op* o) {
    o->next = NULL;
    if (s->tail) s->tail->next = o;
    else s->head = o;
    s->tail = o;
}

static int ready(const struct op* o) { return o->kind != OP_WAIT || o->event->completed >= o->target; }

/* Does one step of o, true when o is done. */
static int step(struct CUstream_st* s, struct op* o) {
    switch (o->kind) {
        case OP_COPY: memcpy(o->ptrs[0], o->ptrs[1], o->bytes); return 1;
        case OP_PREPARE: zembrel_standin_prepare(o->ptrs, o->nums, o->grid, o->block); return 1;
        case OP_TAG: zembrel_standin_tag(o->ptrs, o->nums, o->grid, o->block); return 1;
        case OP_RECORD: ++o->event->completed; return 1;
        case OP_WAIT: return 1;
        case OP_FILL: {
            /* Another stream whose next work is a fill runs it beside this one. */
            for (struct CUstream_st* t = streams; t; t = t->next) {
                struct op* h = t->head;
                if (t != s && h && h->kind == OP_FILL) o->beside = h->beside = 1;
            }
            zembrel_standin_fill_slice(o->ptrs, o->nums, o->grid, o->next_slice++);
            if (o->next_slice < o->nums[7]) return 0;
            side_by_side += o->beside;
            /* The last pass's last slice: the lanes' last blocks are out. */
            if (s->id == broken_stream && o->nums[5] == o->nums[4] - 1 && o->nums[7] == 4)
                ((unsigned long long*)o->ptrs[2])[(unsigned long long)o->nums[0] * o->nums[1] * 128] ^= 1;
            return 1;
        }
    }
    return 1;
}

static int idle(const struct CUstream_st* until) {
    if (until) return !until->head;
    for (const struct CUstream_st* t = streams; t; t = t->next)
        if (t->head) return 0;
    return 1;
}

/* Runs the device until `until` (or, null, every stream) has nothing left:
   each stream with work that can go takes one step in turn. */
static void run_device(struct CUstream_st* until) {
    while (!idle(until)) {
        int moved = 0;
        for (struct CUstream_st* t = streams; t; t = t->next) {
            struct op* o = t->head;
            if (!o || !ready(o)) continue;
            moved = 1;
            if (step(t, o)) {
                t->head = o->next;
                if (!t->head) t->tail = NULL;
                free(o);
            }
        }
        if (!moved) return; /* waits for a record never queued: as stuck as a card would be */
    }
}

static void drop_work(void) {
    for (struct CUstream_st* t = streams; t; t = t->next) {
        while (t->head) {
            struct op* o = t->head;
            t->head = o->next;
            free(o);
        }
        t->tail = NULL;
    }
}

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
        context_flags = forced_flags >= 0 ? (unsigned)forced_flags : pending_flags;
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
    /* As the runtime's, it waits for the device first. */
    pthread_mutex_lock(&device_mu);
    run_device(NULL);
    pthread_mutex_unlock(&device_mu);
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
    pthread_mutex_lock(&device_mu);
    run_device(NULL);
    pthread_mutex_unlock(&device_mu);
    free(p);
    return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, enum cudaMemcpyKind kind, cudaStream_t s) {
    (void)kind;
    record("cudaMemcpyAsync %zu", bytes);
    ENTER(cudaMemcpyAsync);
    pthread_mutex_lock(&device_mu);
    if (run_kernels && s) {
        struct op* o = calloc(1, sizeof *o);
        o->kind = OP_COPY;
        o->ptrs[0] = dst;
        o->ptrs[1] = (void*)src;
        o->bytes = bytes;
        enqueue(s, o);
    } else {
        memcpy(dst, src, bytes);
    }
    pthread_mutex_unlock(&device_mu);
    return cudaSuccess;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* s, unsigned flags) {
    record("cudaStreamCreateWithFlags %u", flags);
    ENTER(cudaStreamCreateWithFlags);
    struct CUstream_st* n = calloc(1, sizeof *n);
    pthread_mutex_lock(&device_mu);
    n->id = ++stream_count;
    n->next = streams;
    streams = n;
    pthread_mutex_unlock(&device_mu);
    *s = n;
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t s) {
    record("cudaStreamDestroy");
    pthread_mutex_lock(&device_mu);
    run_device(s);
    for (struct CUstream_st** at = &streams; *at; at = &(*at)->next)
        if (*at == s) {
            *at = s->next;
            break;
        }
    pthread_mutex_unlock(&device_mu);
    free(s);
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t s) {
    record("cudaStreamSynchronize");
    ENTER(cudaStreamSynchronize);
    pthread_mutex_lock(&device_mu);
    run_device(s);
    pthread_mutex_unlock(&device_mu);
    return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t s, cudaEvent_t e, unsigned flags) {
    (void)flags;
    record("cudaStreamWaitEvent");
    ENTER(cudaStreamWaitEvent);
    pthread_mutex_lock(&device_mu);
    if (run_kernels && s) {
        struct op* o = calloc(1, sizeof *o);
        o->kind = OP_WAIT;
        o->event = e;
        o->target = e->recorded;
        enqueue(s, o);
    }
    pthread_mutex_unlock(&device_mu);
    return cudaSuccess;
}

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* e, unsigned flags) {
    record("cudaEventCreateWithFlags %u", flags);
    ENTER(cudaEventCreateWithFlags);
    *e = calloc(1, sizeof **e);
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t e, cudaStream_t s) {
    record("cudaEventRecord");
    ENTER(cudaEventRecord);
    pthread_mutex_lock(&device_mu);
    if (run_kernels && s) {
        struct op* o = calloc(1, sizeof *o);
        o->kind = OP_RECORD;
        o->event = e;
        ++e->recorded;
        enqueue(s, o);
    }
    pthread_mutex_unlock(&device_mu);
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
    pthread_mutex_lock(&device_mu);
    run_device(NULL);
    pthread_mutex_unlock(&device_mu);
    return cudaSuccess;
}

cudaError_t cudaDeviceReset(void) {
    record("cudaDeviceReset");
    pthread_mutex_lock(&device_mu);
    drop_work();
    pthread_mutex_unlock(&device_mu);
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
    (void)h, (void)dev, (void)limit, (void)tid, (void)bid, (void)bdim, (void)gdim, (void)wsize;
    pthread_mutex_lock(&device_mu);
    if (kernel_count < (int)(sizeof kernels / sizeof kernels[0])) {
        kernels[kernel_count].host = host;
        snprintf(kernels[kernel_count].name, sizeof kernels[kernel_count].name, "%s", name);
        ++kernel_count;
    }
    pthread_mutex_unlock(&device_mu);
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

/* The kernels run nothing, and the device's results stay zero, unless a
   test has them run: then they wait in their stream like any other work. */
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t shared,
                               cudaStream_t stream) {
    const char* name = kernel_name(kernel);
    record("launch %s stream=%d grid=%u block=%u shared=%zu", name, stream ? stream->id : 0, grid.x, block.x,
           shared);
    ENTER(__cudaLaunchKernel);
    pthread_mutex_lock(&device_mu);
    const int fill = strcmp(name, "argon2_fill") == 0, prepare = strcmp(name, "argon2_prepare") == 0,
              tag = strcmp(name, "argon2_tag") == 0;
    if (run_kernels && stream && (fill || prepare || tag)) {
        struct op* o = calloc(1, sizeof *o);
        unsigned n_ptrs = 0, n_nums = 0;
        if (fill) {
            o->kind = OP_FILL;
            n_ptrs = 4, n_nums = 11;
        } else if (prepare) {
            o->kind = OP_PREPARE;
            n_ptrs = 5, n_nums = 6;
        } else {
            o->kind = OP_TAG;
            n_ptrs = 2, n_nums = 4;
        }
        for (unsigned i = 0; i < n_ptrs; ++i) o->ptrs[i] = *(void**)args[i];
        for (unsigned i = 0; i < n_nums; ++i) o->nums[i] = *(const unsigned*)args[n_ptrs + i];
        o->grid = grid.x;
        o->block = block.x;
        if (o->kind == OP_FILL) o->next_slice = o->nums[6];
        enqueue(stream, o);
    }
    pthread_mutex_unlock(&device_mu);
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
