/*
 * Implements the OpenCL back end. enumerate lists devices on every platform and records each one's
 * PCI address and vendor id in parallel vectors. createUnit gets the device's shared context and
 * compiled program from state_for, then wraps a new OclRuntime in a KernelUnit. OclRuntime owns
 * its command queues, three kernels and every buffer it allocates. It maps buffer ids to cl_mem
 * handles and sets kernel arguments in parameter order. resetDevice drops the backend's hold on a
 * device's state, while live units keep theirs through shared_ptr.
 */
#include "gpu/opencl/opencl_backend.h"

#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "gpu/device/kernel_unit.h"
#include "gpu/kernels/argon2id_source.h"
#include "gpu/device/health.h"
#include "gpu/opencl/ocl_api.h"

namespace zembrel::gpu {
namespace {

// Passes the function's name as text for the error message, with after_run false. api() is
// dereferenced without a check, so the library must have loaded.
#define CL_CALL(fn, ...) ocl::check(ocl::api()->fn(__VA_ARGS__), #fn)

// A string property: size query, then the text, without its terminator.
template <class Id, class Info>
std::string info_string(cl_int (*get)(Id, Info, size_t, void*, size_t*), const char* call, Id id, Info what) {
    // First call: the size only, which counts the terminator.
    size_t n = 0;
    ocl::check(get(id, what, 0, nullptr, &n), call);
    std::string s(n, '\0');
    ocl::check(get(id, what, n, s.data(), nullptr), call);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::string device_string(cl_device_id d, cl_device_info what) {
    return info_string(ocl::api()->clGetDeviceInfo, "clGetDeviceInfo", d, what);
}

std::string platform_string(cl_platform_id p, cl_platform_info what) {
    return info_string(ocl::api()->clGetPlatformInfo, "clGetPlatformInfo", p, what);
}

template <class T>
T device_value(cl_device_id d, cl_device_info what) {
    // The query writes sizeof(T) bytes, so T must match the property's type: cl_ulong for memory
    // sizes, cl_uint for counts and the vendor id.
    T v{};
    CL_CALL(clGetDeviceInfo, d, what, sizeof v, &v, nullptr);
    return v;
}

// A device's context and built program, shared by its units.
struct DeviceState {
    cl_context context = nullptr;
    cl_program program = nullptr;
    // Releases the program before its context. This runs when the backend's map and the last unit
    // holding this state have both let go.
    ~DeviceState() {
        const ocl::Api* a = ocl::api();
        if (program) a->clReleaseProgram(program);
        if (context) a->clReleaseContext(context);
    }
};

class OclRuntime : public KernelRuntime {
public:
    OclRuntime(std::shared_ptr<DeviceState> state, cl_device_id device)
        : state_(std::move(state)), max_alloc_(device_value<cl_ulong>(device, CL_DEVICE_MAX_MEM_ALLOC_SIZE)) {
        // Creates kQueues in-order queues (no properties) on the shared context, all for this
        // device.
        for (cl_command_queue& q : queues_) {
            cl_int err = CL_SUCCESS;
            q = ocl::api()->clCreateCommandQueue(state_->context, device, 0, &err);
            ocl::check(err, "clCreateCommandQueue");
        }
        // The names must match kernels defined in the compiled kernel source, or clCreateKernel
        // fails and check throws.
        kernel_ = make_kernel("argon2_fill");
        prepare_kernel_ = make_kernel("argon2_prepare");
        tag_kernel_ = make_kernel("argon2_tag");
    }
    // Return codes are not checked here, so teardown never throws through check.
    ~OclRuntime() override {
        const ocl::Api* a = ocl::api();
        // Nothing may still use the buffers when they go.
        for (cl_command_queue q : queues_)
            if (q) a->clFinish(q);
        // Buffers go only after every queue has finished, then kernels, then queues.
        for (cl_mem m : buffers_) a->clReleaseMemObject(m);
        for (cl_kernel k : {kernel_, prepare_kernel_, tag_kernel_})
            if (k) a->clReleaseKernel(k);
        for (cl_command_queue q : queues_)
            if (q) a->clReleaseCommandQueue(q);
    }

    size_t maxAllocation() const override { return max_alloc_; }

    BufferId allocate(size_t bytes) override {
        cl_int err = CL_SUCCESS;
        cl_mem m = ocl::api()->clCreateBuffer(state_->context, CL_MEM_READ_WRITE, bytes, nullptr, &err);
        ocl::check(err, "clCreateBuffer");
        buffers_.push_back(m);
        // Drivers allocate lazily; touching the last byte makes a shortage
        // show up here, where the unit is built, rather than mid-batch.
        const char zero = 0;
        // A blocking one-byte write at offset bytes - 1, so bytes must be at least 1.
        CL_CALL(clEnqueueWriteBuffer, queues_[0], m, CL_TRUE, bytes - 1, 1, &zero, 0, nullptr, nullptr);
        // Ids are positions in buffers_, in allocation order from 0.
        return buffers_.size() - 1;
    }

    // Blocking: the queue a batch is written for has finished its previous
    // batch by then, so this waits for the copy alone.
    void write(Queue q, BufferId b, size_t offset, const void* data, size_t bytes) override {
        // after_run is true: a blocking write waits behind earlier work on the queue, where a
        // failed kernel surfaces.
        ocl::check(ocl::api()->clEnqueueWriteBuffer(queues_[q], buffers_[b], CL_TRUE, offset, bytes, data, 0, nullptr,
                                                    nullptr),
                   "clEnqueueWriteBuffer", true);
    }

    void read(Queue q, BufferId b, size_t offset, void* data, size_t bytes) override {
        ocl::check(ocl::api()->clEnqueueReadBuffer(queues_[q], buffers_[b], CL_TRUE, offset, bytes, data, 0, nullptr,
                                                   nullptr),
                   "clEnqueueReadBuffer", true);
    }

    void launch(Queue q, const Launch& l) override {
        cl_uint i = 0;
        // i advances on every call, so the order below is the kernel's parameter order: four
        // buffers, eleven integers, then local memory.
        auto arg = [&](const auto& v) { CL_CALL(clSetKernelArg, kernel_, i++, sizeof v, &v); };
        arg(buffers_[l.memory]);
        arg(buffers_[l.init]);
        arg(buffers_[l.last]);
        arg(buffers_[l.refs]);
        for (cl_uint v : {l.first_hash, l.lanes, l.lane_length, l.segment_length, l.passes, l.pass, l.slice_begin,
                          l.slice_end, l.type, l.version, l.use_refs})
            arg(v);
        // A null value with a size asks for that much local memory per work-group.
        CL_CALL(clSetKernelArg, kernel_, i++, Launch::local_bytes(l.lanes), nullptr);
        // 32 work-items per lane, one work-group per hash. For example, 4 lanes and 10 hashes give
        // local 128 and global 1280.
        const size_t local = size_t(l.lanes) * 32;
        const size_t global = local * l.hashes;
        CL_CALL(clEnqueueNDRangeKernel, queues_[q], kernel_, 1, nullptr, &global, &local, 0, nullptr, nullptr);
    }

    void prepare(Queue q, const PrepareLaunch& p) override {
        cl_uint i = 0;
        auto arg = [&](const auto& v) { CL_CALL(clSetKernelArg, prepare_kernel_, i++, sizeof v, &v); };
        for (BufferId b : {p.init, p.slots, p.states, p.pieces, p.piece_ends}) arg(buffers_[b]);
        for (cl_uint v : {p.first_hash, p.hashes, p.lanes, p.mode, p.gaps, p.slot_words}) arg(v);
        // Two work-items per lane per hash, matching the two init blocks per lane. For example, 10
        // hashes and 4 lanes give 80. The driver picks the group size.
        const size_t global = size_t(p.hashes) * p.lanes * 2;
        CL_CALL(clEnqueueNDRangeKernel, queues_[q], prepare_kernel_, 1, nullptr, &global, nullptr, 0, nullptr,
                nullptr);
    }

    void tag(Queue q, const TagLaunch& t) override {
        cl_uint i = 0;
        auto arg = [&](const auto& v) { CL_CALL(clSetKernelArg, tag_kernel_, i++, sizeof v, &v); };
        arg(buffers_[t.last]);
        arg(buffers_[t.tags]);
        for (cl_uint v : {t.first_hash, t.hashes, t.lanes, t.tag_len}) arg(v);
        // One work-item per hash.
        const size_t global = t.hashes;
        CL_CALL(clEnqueueNDRangeKernel, queues_[q], tag_kernel_, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
    }

    void flush(Queue q) override { CL_CALL(clFlush, queues_[q]); }

    // after_run is true, because a kernel's failure is reported at this wait.
    void finish(Queue q) override { ocl::check(ocl::api()->clFinish(queues_[q]), "clFinish", true); }

private:
    cl_kernel make_kernel(const char* name) {
        cl_int err = CL_SUCCESS;
        cl_kernel k = ocl::api()->clCreateKernel(state_->program, name, &err);
        ocl::check(err, "clCreateKernel");
        return k;
    }

    std::shared_ptr<DeviceState> state_;
    cl_command_queue queues_[kQueues] = {};
    cl_kernel kernel_ = nullptr, prepare_kernel_ = nullptr, tag_kernel_ = nullptr;
    size_t max_alloc_;
    std::vector<cl_mem> buffers_;
};

// Where the card sits on the PCI bus, when the runtime tells:
// cl_khr_pci_bus_info, or AMD's topology query.
std::optional<PciAddress> pci_address(cl_device_id d) {
    const ocl::Api* a = ocl::api();
    const std::string ext = device_string(d, CL_DEVICE_EXTENSIONS);
    // Tries the standard extension first, then the AMD query. A failing query falls through
    // instead of throwing, since it bypasses check.
    if (ext.find("cl_khr_pci_bus_info") != std::string::npos) {
        cl_device_pci_bus_info_khr info{};
        if (a->clGetDeviceInfo(d, CL_DEVICE_PCI_BUS_INFO_KHR, sizeof info, &info, nullptr) == CL_SUCCESS)
            return PciAddress{info.pci_domain, info.pci_bus, info.pci_device, info.pci_function};
    }
    if (ext.find("cl_amd_device_attribute_query") != std::string::npos) {
        cl_device_topology_amd topo{};
        if (a->clGetDeviceInfo(d, CL_DEVICE_TOPOLOGY_AMD, sizeof topo, &topo, nullptr) == CL_SUCCESS &&
            topo.raw.type == CL_DEVICE_TOPOLOGY_TYPE_PCIE_AMD)
            return PciAddress{0, uint8_t(topo.pcie.bus), uint8_t(topo.pcie.device), uint8_t(topo.pcie.function)};
    }
    return std::nullopt;
}

class OpenClBackend : public Backend {
public:
    OpenClBackend(bool gpus_only, std::string extra) : gpus_only_(gpus_only), extra_options_(std::move(extra)) {}

    const char* name() const override { return "opencl"; }
    bool hitsNeedCpuCheck() const override { return true; }
    bool finishesH0() const override { return true; }

    std::vector<std::string> enumerate() override {
        std::vector<std::string> names;
        // devices_, pci_ and vendors_ are rebuilt together, so one backendIndex addresses all
        // three.
        devices_.clear();
        pci_.clear();
        vendors_.clear();
        const ocl::Api* a = ocl::api();
        // A machine without the library reports no devices instead of failing.
        if (!a) return names;  // no OpenCL on this machine: no devices
        cl_uint n_platforms = 0;
        // A failing count query or zero platforms is treated as no devices.
        if (a->clGetPlatformIDs(0, nullptr, &n_platforms) != CL_SUCCESS || n_platforms == 0) return names;
        std::vector<cl_platform_id> platforms(n_platforms);
        CL_CALL(clGetPlatformIDs, n_platforms, platforms.data(), nullptr);
        for (cl_platform_id p : platforms) {
            // gpus_only limits the search to GPUs; otherwise processors and accelerators are
            // listed too.
            const cl_device_type type = gpus_only_ ? CL_DEVICE_TYPE_GPU : CL_DEVICE_TYPE_ALL;
            cl_uint n = 0;
            // A platform with no matching device returns an error code rather than zero devices,
            // so it is skipped instead of checked.
            if (a->clGetDeviceIDs(p, type, 0, nullptr, &n) != CL_SUCCESS || n == 0) continue;
            std::vector<cl_device_id> ids(n);
            CL_CALL(clGetDeviceIDs, p, type, n, ids.data(), nullptr);
            for (cl_device_id d : ids) {
                devices_.push_back(d);
                names.push_back("OpenCL: " + device_string(d, CL_DEVICE_NAME) + " (" +
                                platform_string(p, CL_PLATFORM_NAME) + ")");
                pci_.push_back(pci_address(d));
                vendors_.push_back(device_value<cl_uint>(d, CL_DEVICE_VENDOR_ID));
            }
        }
        return names;
    }

    std::unique_ptr<UnitImpl> createUnit(const Device& device, const argon2::Config& cfg, size_t batch,
                                         bool bySegment, bool precompute) override {
        // at() throws std::out_of_range for an index that the last enumerate did not produce.
        const cl_device_id id = devices_.at(device.backendIndex());
        // state_for may create the context and compile the program, and throws with the build log
        // on failure. The KernelUnit then takes the runtime and runs its self-test.
        auto rt = std::make_unique<OclRuntime>(state_for(id, device.getName()), id);
        return std::make_unique<KernelUnit>(std::move(rt), cfg, batch, bySegment, precompute,
                                            "GPU#" + std::to_string(device.index()) + " (" + device.getName() + ")");
    }

    bool memInfo(const Device& device, size_t* free, size_t* total) override {
        // OpenCL reports no free memory; the device's size stands for both.
        try {
            // device_value throws on a failed query, which becomes a false return.
            const cl_ulong bytes = device_value<cl_ulong>(devices_.at(device.backendIndex()), CL_DEVICE_GLOBAL_MEM_SIZE);
            *free = *total = bytes;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Each unit waits for its own queues when it goes: nothing is left here.
    void synchronize(const Device&) override {}

    // The next unit builds a new context; units still alive keep the old
    // one until they go.
    void resetDevice(const Device& device) override {
        // states_ is shared with state_for, so both take mu_.
        std::lock_guard<std::mutex> lock(mu_);
        // Erasing drops only the map's reference; the DeviceState is released once the last unit
        // using it is gone.
        states_.erase(devices_.at(device.backendIndex()));
    }

    std::optional<PciAddress> pciAddress(const Device& device) const override { return pci_.at(device.backendIndex()); }
    Health readHealth(const Device& device) override {
        const std::optional<PciAddress>& pci = pci_.at(device.backendIndex());
        // Without a PCI address no health source can be matched, so default Health is returned.
        if (!pci) return {};
        if (vendors_.at(device.backendIndex()) == kNvidiaVendorId) {
            std::lock_guard<std::mutex> lock(mu_);
            // Created on the first NVIDIA read, under mu_, and then shared by every NVIDIA device.
            if (!nvml_) nvml_ = std::make_unique<Nvml>();
            return nvml_->read(*pci);
        }
        // Every other vendor is read through amdgpu.
        return read_amdgpu_health(*pci);
    }

    // One work-group (one hash) per compute unit: OpenCL tells no more of
    // what a unit holds at once. A processor has no wave worth starting from
    // (see the CPU back end).
    size_t fullWave(const Device& device, const argon2::Config&) override {
        try {
            const cl_device_id id = devices_.at(device.backendIndex());
            // A processor device returns 0 so no starting wave is suggested for it.
            if (device_value<cl_device_type>(id, CL_DEVICE_TYPE) & CL_DEVICE_TYPE_CPU) return 0;
            return device_value<cl_uint>(id, CL_DEVICE_MAX_COMPUTE_UNITS);
        } catch (const std::exception&) {
            return 0;
        }
    }

private:
    // Built once per device, at its first unit; units share it.
    std::shared_ptr<DeviceState> state_for(cl_device_id id, const std::string& name) {
        std::lock_guard<std::mutex> lock(mu_);
        // operator[] inserts an empty slot. If building throws, the slot stays empty and the next
        // call tries again.
        auto& slot = states_[id];
        if (slot) return slot;
        auto st = std::make_shared<DeviceState>();
        cl_int err = CL_SUCCESS;
        st->context = ocl::api()->clCreateContext(nullptr, 1, &id, nullptr, nullptr, &err);
        ocl::check(err, "clCreateContext");
        const char* src = kArgon2KernelSource;
        st->program = ocl::api()->clCreateProgramWithSource(st->context, 1, &src, nullptr, &err);
        ocl::check(err, "clCreateProgramWithSource");
        // Extra options come after the language flag.
        const std::string options = "-cl-std=CL1.2 " + extra_options_;
        // On failure the log is read with the usual size-then-text pair. st's destructor releases
        // the program and context as the exception unwinds.
        if (ocl::api()->clBuildProgram(st->program, 1, &id, options.c_str(), nullptr, nullptr) != CL_SUCCESS) {
            size_t n = 0;
            ocl::api()->clGetProgramBuildInfo(st->program, id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n);
            std::string log(n, '\0');
            ocl::api()->clGetProgramBuildInfo(st->program, id, CL_PROGRAM_BUILD_LOG, n, log.data(), nullptr);
            throw std::runtime_error("OpenCL kernel build failed on " + name + ":\n" + log);
        }
        // Stored only after a successful build, so units never share a program that failed to
        // build.
        slot = st;
        return st;
    }

    static constexpr cl_uint kNvidiaVendorId = 0x10de;

    bool gpus_only_;
    std::string extra_options_;
    std::vector<cl_device_id> devices_;
    std::vector<std::optional<PciAddress>> pci_;
    std::vector<cl_uint> vendors_;
    std::mutex mu_;
    std::map<cl_device_id, std::shared_ptr<DeviceState>> states_;
    std::unique_ptr<Nvml> nvml_;
};

}  // namespace

// Only constructs the backend; the library is loaded on first use, in enumerate.
std::unique_ptr<Backend> make_opencl_backend(bool gpus_only, std::string extra_build_options) {
    return std::make_unique<OpenClBackend>(gpus_only, std::move(extra_build_options));
}

}  // namespace zembrel::gpu
