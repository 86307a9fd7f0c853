#pragma once

// The thread-bound GPU context: a CUDA device with its driver context and stream, or a Vulkan device
// with its compute engine. Each thread has at most one active context; device buffers, images and
// kernel launches find their device through it.
//
//   gpu::Context context;
//   context.initVulkan(device_index);
//   context.setMemoryGuards(true);
//   context.activate();            // builds the engine on first activation
//   ... gpu::shared_device_buffer buffer; buffer.resize(n); ...
//
// The header names CUDA and Vulkan types only by forward declaration.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct CUctx_st;
struct CUstream_st;
struct cudaDeviceProp;

namespace avk2 {
class VulkanEngine;
}  // namespace avk2

namespace gpu {

class Context {
 public:
  enum Type : std::int32_t {
    TypeNone = 0,
    TypeOpenCL = 1,  // reserved: no operation creates an OpenCL context
    TypeCUDA = 2,
    TypeVulkan = 3,
  };

  // One per created context, shared by every handle on it; the last share runs the teardown.
  struct Data {
    Data();
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    ~Data();

    std::int32_t type = TypeNone;                       // one of Type, set at creation
    std::int32_t cuda_device = 0;                       // CUDA device ordinal
    CUctx_st* cuda_context = nullptr;                   // bound driver context, set at first activation
    CUstream_st* cuda_stream = nullptr;                 // the context's stream, created at first activation
    std::uint64_t vk_device_index = 0;                  // Vulkan device index given to the engine
    std::shared_ptr<avk2::VulkanEngine> vk_engine;      // created at first activation
    bool vk_validation_layers = false;                  // passed to the engine's initialisation
    bool memory_guards = false;                         // buffers of this context carry guard bytes
    bool initialized = false;                           // first activation completed
    std::int32_t use_primary_context = 0;               // 1: device's primary context, 0: own context
    std::unique_ptr<cudaDeviceProp> cuda_properties;    // read at first activation (CUDA)
    std::int32_t cuda_compute_mode = 0;                 // the device's compute mode, read with them
    std::uint64_t serial = 0;                           // tells a live record from a destroyed one
  };

  // A non-owning view of the context active on the calling thread at construction (may be none).
  Context();
  Context(const Context&) = default;
  Context& operator=(const Context&) = default;
  Context(Context&&) noexcept = default;
  Context& operator=(Context&&) noexcept = default;
  ~Context();

  // Creates a new CUDA context record owned by this handle. Throws cuda::cuda_exception
  // "Can't load nvcuda library" when the driver cannot be loaded; the handle is then unchanged.
  void initCUDA(int device, bool use_primary_context = false);
  // Creates a new Vulkan context record owned by this handle; loads nothing.
  void initVulkan(std::uint64_t device_index);

  // Flags of the owned record, to be set between init and the first activation.
  void setVKValidationLayers(bool enabled);
  void setMemoryGuards(bool enabled);

  // Makes the owned record the calling thread's active context, initialising it on first use.
  Data* activate();
  // Switches the calling thread to this context whatever was active; restores it on failure.
  void makeCurrent();

  static bool hasActiveContext();
  // Releases the process-wide Vulkan instances; called once the application has returned.
  static void clearGlobalVulkanInstance();

  Type type() const;
  Data* data() const;
  int cudaDevice() const;
  CUstream_st* cudaStream() const;
  std::shared_ptr<avk2::VulkanEngine> vk() const;
  bool isMemoryGuardsEnabled() const;
  // Free device memory in bytes of the current CUDA device.
  std::size_t freeMemory() const;

 private:
  Data* data_ = nullptr;
  std::shared_ptr<Data> data_ref_;
};

// A thread's active context is a non-owning pointer. When the last owner destroys a record that is
// still active on other threads, those threads find no active context afterwards instead of a
// dangling pointer (using a context while another thread destroys it remains the owners' error).

// Clears the calling thread's active context (unbinding a CUDA driver context first).
void detachCurrentContext();

// Refusal of a device's compute mode on the own-context path: empty when the mode is usable,
// otherwise the exception text. Mode 2 is prohibited, 1 exclusive to one thread.
std::string unsupportedComputeModeMessage(const std::string& device_name, int compute_mode);

}  // namespace gpu
