// Embedded kernels on the engine: kernel sources, compilation into the engine's cache, and the
// recording and submission of one launch.

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <utility>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data_buffer.h"
#include "base/gpu/libgpu/vulkan/data_image.h"
#include "base/gpu/libgpu/vulkan/embedded_shader.h"
#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/kernel.h"
#include "base/gpu/libgpu/vulkan/kernel_source.h"
#include "base/gpu/libgpu/vulkan/vk_context.h"
#include "base/time/elapsed_seconds.h"
#include "base/math/numeric.h"

namespace avk2 {

namespace {

using halvestra::base::math::divideRoundUp;

// The most work groups one dispatch command may carry, per axis.
constexpr std::array<std::uint64_t, 3> WORK_GROUP_COUNT_LIMITS = {65535, 65535, 65535};

using halvestra::base::time::secondsSince;

bool parseArg(const KernelArgument& arg, std::vector<KernelArgument>& arguments) {
  if (arg.is_null) {
    return false;
  }
  if (arg.buffer == nullptr && arg.image == nullptr) {
    RASSERT(arg.is_null && false, 0x76e7b2ea6a367d4aULL);
  }
  arguments.push_back(arg);
  return true;
}

SubgroupSizeControlFacts readSubgroupSizeControlFacts(VulkanEngine& engine) {
  SubgroupSizeControlFacts facts;
  facts.extension = engine.device().hasExtension(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);
  if (!facts.extension) {
    return facts;
  }
  const auto properties =
      engine.getPhysicalDevice()
          .getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDeviceSubgroupSizeControlProperties>();
  const auto features = engine.getPhysicalDevice()
                            .getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceSubgroupSizeControlFeatures>();
  const auto& size_control = properties.get<vk::PhysicalDeviceSubgroupSizeControlProperties>();
  const auto& size_features = features.get<vk::PhysicalDeviceSubgroupSizeControlFeatures>();
  facts.subgroup_size_control = size_features.subgroupSizeControl == VK_TRUE;
  facts.compute_full_subgroups = size_features.computeFullSubgroups == VK_TRUE;
  facts.compute_stage_required =
      static_cast<bool>(size_control.requiredSubgroupSizeStages & vk::ShaderStageFlagBits::eCompute);
  facts.min_subgroup_size = size_control.minSubgroupSize;
  facts.max_subgroup_size = size_control.maxSubgroupSize;
  return facts;
}

// The shader module of the program; its reflection goes to info when info is not null.
vk::raii::ShaderModule createShaderModule(VulkanEngine& engine, const EmbeddedShaderProgram& program,
                                          std::shared_ptr<ShaderModuleInfo>* info) {
  const std::string name = program.name();
  const EmbeddedShaderBlob& blob = program.getBinary();
  const std::string program_data(reinterpret_cast<const char*>(blob.data), blob.size);
  RASSERT(program_data.size() % 4 == 0, 0x7f1fd57ec49f25cbULL, name, program_data.size());
  const vk::ShaderModuleCreateInfo create_info({}, program_data.size(),
                                               reinterpret_cast<const std::uint32_t*>(program_data.data()));
  vk::raii::ShaderModule module = withCallText("Device::createShaderModule",
                                               [&] { return vk::raii::ShaderModule(engine.getDevice(), create_info); });
  if (info != nullptr) {
    *info = std::make_shared<ShaderModuleInfo>(program_data, name);
  }
  return module;
}

}  // namespace

bool requiresFullSubgroupsOf32(std::uint64_t group_size_x, const SubgroupSizeControlFacts& facts) {
  return group_size_x % 32 == 0 && facts.extension && facts.subgroup_size_control && facts.compute_full_subgroups &&
         facts.compute_stage_required && facts.min_subgroup_size <= 32 && facts.max_subgroup_size >= 32;
}

std::vector<DispatchCommand> planDispatchCommands(const std::array<std::uint64_t, 3>& group_count) {
  std::array<std::uint64_t, 3> parts{};
  std::array<std::uint64_t, 3> chunk{};
  for (std::size_t d = 0; d < 3; ++d) {
    parts[d] = divideRoundUp(group_count[d], WORK_GROUP_COUNT_LIMITS[d]);
    chunk[d] = divideRoundUp(group_count[d], parts[d]);
  }
  std::vector<DispatchCommand> commands;
  for (std::uint64_t k = 0; k < parts[2]; ++k) {
    for (std::uint64_t j = 0; j < parts[1]; ++j) {
      for (std::uint64_t i = 0; i < parts[0]; ++i) {
        const std::array<std::uint64_t, 3> index = {i, j, k};
        DispatchCommand command;
        for (std::size_t d = 0; d < 3; ++d) {
          const std::uint64_t base = index[d] * chunk[d];
          const std::uint64_t count = std::min(group_count[d], chunk[d] * (index[d] + 1)) - base;
          RASSERT(count <= WORK_GROUP_COUNT_LIMITS[d], 0x8a1910dde227580aULL, d, count);
          command.base[d] = halvestra::base::math::narrowCast<std::uint32_t>(base);
          command.count[d] = static_cast<std::uint32_t>(count);
        }
        commands.push_back(command);
      }
    }
  }
  return commands;
}

bool declaresDispatchBase(const std::vector<PushConstantMember>& members) {
  return std::any_of(members.begin(), members.end(), [](const PushConstantMember& member) {
    return member.offset == kDispatchBaseOffsetBytes && member.unsigned_integer && member.components == 4;
  });
}

void checkVulkanRassertWords(const std::array<std::uint32_t, 4>& data_code_and_line) {
  RASSERT(data_code_and_line[0] == VK_RASSERT_CODE_MAGIC_GUARDS, 0x10e77e7258653629ULL, data_code_and_line[0]);
  RASSERT(data_code_and_line[3] == VK_RASSERT_CODE_MAGIC_GUARDS, 0xaa650b4f45ef45c8ULL, data_code_and_line[3]);
  const std::uint32_t code = data_code_and_line[1];
  const std::uint32_t line = data_code_and_line[2];
  RASSERT(code == VK_RASSERT_CODE_EMPTY && line == VK_RASSERT_LINE_EMPTY, 0xdc13fe27af52998fULL,
          "Vulkan kernel detected error on GPU with code=" + std::to_string(code) +
              " at kernel line=" + std::to_string(line));
}

// VulkanKernel.

VulkanKernel::VulkanKernel(std::string name, std::shared_ptr<VkContext> owner)
    : owner_(std::move(owner)), name_(std::move(name)) {}

VulkanKernel::~VulkanKernel() {
  main_set_layout_.reset();
  assertion_set_layout_.reset();
  pipeline_layout_.reset();
  pipeline_.reset();
  reflection_.reset();
}

void VulkanKernel::create(std::shared_ptr<vk::raii::DescriptorSetLayout> main_set_layout,
                          std::shared_ptr<vk::raii::DescriptorSetLayout> assertion_set_layout,
                          std::shared_ptr<vk::raii::PipelineLayout> pipeline_layout,
                          std::shared_ptr<vk::raii::Pipeline> pipeline, std::shared_ptr<ShaderModuleInfo> reflection) {
  main_set_layout_ = std::move(main_set_layout);
  assertion_set_layout_ = std::move(assertion_set_layout);
  pipeline_layout_ = std::move(pipeline_layout);
  pipeline_ = std::move(pipeline);
  reflection_ = std::move(reflection);
  descriptor_types_ = ensureNoEmptyDescriptorTypes(reflection_->getDescriptorsTypes(VK_MAIN_BINDING_SET));
  descriptor_accesses_ = ensureNoEmptyDescriptorAccesses(reflection_->getDescriptorsAccesses(VK_MAIN_BINDING_SET));
  rassert_used_ = reflection_->isDescriptorUsed(VK_RASSERT_BINDING_SET, 0);
  dispatch_base_ = declaresDispatchBase(reflection_->getPushConstantMembers());
  if (rassert_used_) {
    const gpu::Context context;
    RASSERT(context.type() == gpu::Context::TypeVulkan, 0x6129cd46c2361ab4ULL, context.type());
    const std::array<std::uint32_t, 4> empty = {VK_RASSERT_CODE_MAGIC_GUARDS, VK_RASSERT_CODE_EMPTY,
                                                VK_RASSERT_LINE_EMPTY, VK_RASSERT_CODE_MAGIC_GUARDS};
    rassert_code_and_line_.resize(kRassertSlotsPerKernel);
    for (gpu::shared_device_buffer& slot : rassert_code_and_line_) {
      slot.resize(sizeof(empty));
      slot.write(empty.data(), sizeof(empty));
    }
  }
}

bool VulkanKernel::isImageArrayed(std::uint32_t set, std::uint32_t binding) const {
  return reflection_->isImageArrayed(set, binding);
}

const gpu::shared_device_buffer& VulkanKernel::rassertSlotBuffer(std::size_t slot) const {
  return rassert_code_and_line_.at(slot);
}

void VulkanKernel::checkRassertCode(VulkanEngine& engine, std::size_t slot) const {
  RASSERT(isRassertUsed(), 0x79bc73ea68a2772eULL);
  RASSERT(slot < rassert_code_and_line_.size(), 0xe6ed0230a0f3147bULL, slot, rassert_code_and_line_.size());
  std::array<std::uint32_t, 4> words{};
  const gpu::shared_device_buffer& buffer = rassert_code_and_line_[slot];
  engine.readBuffer(*buffer.vkbuffer(), buffer.vkoffset(), sizeof(words), words.data());
  checkVulkanRassertWords(words);
}

// KernelSource.

KernelSource::KernelSource(const EmbeddedShaderProgram& program) : programs_{&program} {
  RASSERT(isCompute(), 0xabf53fada5c9fdfeULL);
}

bool KernelSource::isCompute() const { return programs_.size() == 1; }

std::string KernelSource::getProgramName() const {
  return programs_.empty() ? std::string() : programs_.front()->name();
}

std::string KernelSource::getComputeCacheFamilyKey() const {
  RASSERT(isCompute(), 0x2bd95b659a827683ULL);
  return programs_.front()->name();
}

std::string KernelSource::getComputeCacheVariantKey() const { return "entry=" + entry_point_ + "|dispatch_base=1"; }

std::shared_ptr<VulkanKernel> KernelSource::getKernel(const std::shared_ptr<VulkanEngine>& engine) {
  RASSERT(isCompute(), 0x67eaf9ed5510b8bbULL);
  const std::string family = getComputeCacheFamilyKey();
  const std::string variant = getComputeCacheVariantKey();
  const VulkanEngine::KernelFactory factory = [this, &engine] {
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<VulkanKernel> kernel = compileComputeKernel(engine);
    const double seconds = secondsSince(start);
    if (seconds > 0.1) {
      std::cout << "Vulkan kernels compilation done in " << seconds << " seconds for " << engine->device().name
                << std::endl;
    }
    return kernel;
  };
  return engine->getCachedComputeKernel(family, variant, factory);
}

std::shared_ptr<VulkanKernel> KernelSource::compileComputeKernel(const std::shared_ptr<VulkanEngine>& engine) {
  const EmbeddedShaderProgram* compute_program = programs_.front();
  RASSERT(compute_program->isProgramNameEndsWith("_comp"), 0xa3f4f737db07798eULL, compute_program->name());

  std::shared_ptr<ShaderModuleInfo> info;
  const vk::raii::ShaderModule module = createShaderModule(*engine, *compute_program, &info);

  vk::PipelineShaderStageCreateInfo stage({}, vk::ShaderStageFlagBits::eCompute, *module, entry_point_.c_str());
  const std::vector<std::uint64_t> group = info->getGroupSize("main");
  vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo required_subgroup_size(32);
  if (group[0] % 32 == 0 && requiresFullSubgroupsOf32(group[0], readSubgroupSizeControlFacts(*engine))) {
    stage.flags = vk::PipelineShaderStageCreateFlagBits::eRequireFullSubgroups;
    stage.pNext = &required_subgroup_size;
  }

  const std::set<std::uint32_t> descriptors_sets = info->getDescriptorsSets();
  RASSERT(descriptors_sets.count(VK_MAIN_BINDING_SET) > 0, 0xcbae6415ab581473ULL,
          "No main descriptors set=" + std::to_string(VK_MAIN_BINDING_SET) + " for kernel layout found");
  const std::vector<vk::DescriptorType> types =
      ensureNoEmptyDescriptorTypes(info->getDescriptorsTypes(VK_MAIN_BINDING_SET));
  std::vector<vk::DescriptorSetLayoutBinding> main_bindings;
  for (std::uint32_t i = 0; i < types.size(); ++i) {
    main_bindings.emplace_back(i, types[i], 1, vk::ShaderStageFlagBits::eCompute);
  }
  auto main_set_layout = withCallText("Device::createDescriptorSetLayout", [&] {
    return std::make_shared<vk::raii::DescriptorSetLayout>(engine->getDevice(),
                                                           vk::DescriptorSetLayoutCreateInfo({}, main_bindings));
  });
  const vk::DescriptorSetLayoutBinding assertion_binding(0, vk::DescriptorType::eStorageBuffer, 1,
                                                         vk::ShaderStageFlagBits::eCompute);
  auto assertion_set_layout = withCallText("Device::createDescriptorSetLayout", [&] {
    return std::make_shared<vk::raii::DescriptorSetLayout>(engine->getDevice(),
                                                           vk::DescriptorSetLayoutCreateInfo({}, assertion_binding));
  });
  const std::array<vk::DescriptorSetLayout, 2> set_layouts = {**main_set_layout, **assertion_set_layout};
  const vk::PushConstantRange push_constant_range(vk::ShaderStageFlagBits::eCompute, 0, info->getPushConstantSize());
  auto pipeline_layout = withCallText("Device::createPipelineLayout", [&] {
    return std::make_shared<vk::raii::PipelineLayout>(
        engine->getDevice(), vk::PipelineLayoutCreateInfo({}, set_layouts, push_constant_range));
  });

  auto kernel = std::make_shared<VulkanKernel>(compute_program->name(), engine->deviceContext());
  const vk::ComputePipelineCreateInfo pipeline_info({}, stage, **pipeline_layout, nullptr, 0);
  auto pipeline = withCallText("Device::createComputePipeline", [&] {
    return std::make_shared<vk::raii::Pipeline>(engine->getDevice(), nullptr, pipeline_info);
  });
  kernel->create(std::move(main_set_layout), std::move(assertion_set_layout), std::move(pipeline_layout),
                 std::move(pipeline), std::move(info));
  return kernel;
}

void KernelSource::execArguments(const PushConstant& push_constant, const gpu::WorkSize& ws, const KernelArgument* args,
                                 std::size_t count) {
  RASSERT(isCompute(), 0x364eb80a4eec82f3ULL);
  const auto t0 = std::chrono::steady_clock::now();
  const gpu::Context context;
  RASSERT(context.type() == gpu::Context::TypeVulkan, 0x626fb0530f9e1b4bULL, "no active Vulkan context",
          context.type());
  const std::shared_ptr<VulkanEngine> engine = context.vk();
  // Held until the launch is enqueued: the recording uses the engine's pools, and whatever this call
  // leaves behind on a failure goes back to them before the lock is released.
  const auto operations = engine->lockOperations();
  engine->throwIfFailed();
  const std::shared_ptr<VulkanKernel> kernel = getKernel(engine);

  std::vector<KernelArgument> arguments;
  for (std::size_t slot = 0; slot < count; ++slot) {
    if (!parseArg(args[slot], arguments)) {
      break;
    }
  }
  RASSERT(!push_constant.isEmpty(), 0x507b1d86a94f30e8ULL, getProgramName());
  if (ws.dimensions == 1) {
    RASSERT(false, 0xfea50d472f55359dULL,
            "Vulkan raw 1D dispatch via gpu::WorkSize(groupSizeX, workSizeX) is not supported. Use "
            "gpu::WorkSize1DTo2D(" +
                std::to_string(ws.group_size[0]) + ", " + std::to_string(ws.global_size[0]) +
                ") on host side and workSize2DTo1D(gl_GlobalInvocationID) in the kernel instead.");
  }

  const std::vector<vk::DescriptorType>& descriptor_types = kernel->descriptorTypes();
  const std::vector<DescriptorAccess>& descriptor_accesses = kernel->descriptorAccesses();
  auto descriptor_set =
      std::make_shared<vk::raii::DescriptorSet>(engine->allocateDescriptor(kernel->mainSetLayout(), descriptor_types));
  const std::size_t nargs = arguments.size();
  RASSERT(nargs == descriptor_accesses.size(), 0x92ed23a5c12778a1ULL, nargs, descriptor_accesses.size());

  ComputeLaunch launch;
  launch.kernel = kernel;
  // Reserved, so that no view is copied and released again.
  launch.buffers.reserve(nargs);
  launch.images.reserve(nargs);
  launch.accesses.reserve(nargs);
  std::vector<vk::DescriptorBufferInfo> buffer_infos(nargs);
  std::vector<vk::DescriptorImageInfo> image_infos(nargs);
  std::vector<vk::WriteDescriptorSet> writes;
  writes.reserve(nargs);
  for (std::size_t i = 0; i < nargs; ++i) {
    const KernelArgument& argument = arguments[i];
    vk::WriteDescriptorSet write(**descriptor_set, static_cast<std::uint32_t>(i), 0, 1, descriptor_types[i]);
    const ResourceAccessKind kind = toResourceAccessKind(descriptor_accesses[i]);
    if (argument.buffer != nullptr) {
      RASSERT(vk::DescriptorType::eStorageBuffer == descriptor_types[i], 0xfd6624466785e2eeULL, i,
              vk::to_string(descriptor_types[i]));
      const gpu::shared_device_buffer& buffer = *argument.buffer;
      const std::size_t offset = buffer.vkoffset();
      RASSERT(buffer.vkbuffer()->isFrom(engine.get()), 0x7c35e2a90b1d4f68ULL, getProgramName(), i,
              "the argument buffer belongs to another engine than the active context's");
      buffer_infos[i] = vk::DescriptorBufferInfo(vk::Buffer(buffer.vkbuffer()->getBuffer()), offset, VK_WHOLE_SIZE);
      write.pBufferInfo = &buffer_infos[i];
      launch.buffers.emplace_back(buffer, 0);
      launch.accesses.push_back({buffer.vkbuffer(), kind});
    } else {
      RASSERT(vk::DescriptorType::eStorageImage == descriptor_types[i] ||
                  vk::DescriptorType::eSampledImage == descriptor_types[i] ||
                  vk::DescriptorType::eCombinedImageSampler == descriptor_types[i],
              0xc26a40872df58794ULL, i, vk::to_string(descriptor_types[i]));
      const gpu::shared_device_image& image = *argument.image;
      RASSERT(image.type() == gpu::Context::TypeVulkan && image.vkimage() != nullptr, 0x5c05b114528cb01aULL, i,
              image.type());
      const ImageData& data = *image.vkimage();
      RASSERT(data.isFrom(engine.get()), 0x43d8b1f07e29a6c5ULL, getProgramName(), i,
              "the argument image belongs to another engine than the active context's");
      const vk::raii::ImageView* view = &data.wholeView();
      if (!kernel->isImageArrayed(VK_MAIN_BINDING_SET, static_cast<std::uint32_t>(i))) {
        RASSERT(args[i].image->cn() == 1, 0xfdb4364ba224e5f0ULL, i, args[i].image->cn());
        view = &data.layerView(0, false);
      }
      image_infos[i] = vk::DescriptorImageInfo(*data.sampler(), **view, data.getCurrentLayout());
      write.pImageInfo = &image_infos[i];
      launch.images.push_back(image);
      launch.accesses.push_back({&data, kind});
    }
    writes.push_back(write);
  }
  engine->getDevice().updateDescriptorSets(writes, {});

  auto command_buffer = std::make_shared<vk::raii::CommandBuffer>(engine->allocateCommandBuffer());
  const bool timestamps = engine->asyncComputeTimestampsEnabled();
  std::uint32_t query = 0;
  if (timestamps) {
    query = engine->allocateTimestampQueries(2);
  }
  withCallText("vk::CommandBuffer::begin", [&] {
    command_buffer->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
  });
  // Launches share one queue without semaphores: this barrier makes the results of every earlier
  // launch and transfer visible to the kernel, and keeps it from overwriting what they still read.
  const vk::MemoryBarrier ordering(
      vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferWrite,
      vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite | vk::AccessFlagBits::eTransferWrite);
  command_buffer->pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer,
                                  vk::PipelineStageFlagBits::eComputeShader | vk::PipelineStageFlagBits::eTransfer, {},
                                  ordering, {}, {});
  if (timestamps) {
    command_buffer->resetQueryPool(*engine->asyncComputeQueryPool(), query, 2);
  }
  command_buffer->bindPipeline(vk::PipelineBindPoint::eCompute, *kernel->pipeline());
  if (timestamps) {
    command_buffer->writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, *engine->asyncComputeQueryPool(), query);
  }

  std::vector<vk::DescriptorSet> sets = {**descriptor_set};
  std::int32_t slot = -1;
  std::shared_ptr<vk::raii::DescriptorSet> assertion_set;
  vk::DescriptorBufferInfo assertion_info;
  if (kernel->isRassertUsed()) {
    slot = engine->acquireRassertSlot(kernel);
    assertion_set = std::make_shared<vk::raii::DescriptorSet>(
        engine->allocateDescriptor(kernel->assertionSetLayout(), {vk::DescriptorType::eStorageBuffer}));
    const gpu::shared_device_buffer& slot_buffer = kernel->rassertSlotBuffer(static_cast<std::size_t>(slot));
    // The slot is reset to its empty state by the launch itself, so that no host transfer (which
    // would wait for every earlier launch) stands between two launches.
    const std::array<std::uint32_t, 4> empty = {VK_RASSERT_CODE_MAGIC_GUARDS, VK_RASSERT_CODE_EMPTY,
                                                VK_RASSERT_LINE_EMPTY, VK_RASSERT_CODE_MAGIC_GUARDS};
    command_buffer->updateBuffer<std::uint32_t>(vk::Buffer(slot_buffer.vkbuffer()->getBuffer()), slot_buffer.vkoffset(),
                                                empty);
    const vk::MemoryBarrier reset_done(vk::AccessFlagBits::eTransferWrite,
                                       vk::AccessFlagBits::eShaderRead | vk::AccessFlagBits::eShaderWrite);
    command_buffer->pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eComputeShader, {},
                                    reset_done, {}, {});
    assertion_info = vk::DescriptorBufferInfo(vk::Buffer(slot_buffer.vkbuffer()->getBuffer()), slot_buffer.vkoffset(),
                                              slot_buffer.size());
    const vk::WriteDescriptorSet assertion_write(**assertion_set, 0, 0, vk::DescriptorType::eStorageBuffer, {},
                                                 assertion_info);
    engine->getDevice().updateDescriptorSets(assertion_write, {});
    sets.push_back(**assertion_set);
  }
  command_buffer->bindDescriptorSets(vk::PipelineBindPoint::eCompute, *kernel->pipelineLayout(), 0, sets, {});
  RASSERT(VKF.vkCmdPushConstants, 0x101f6769706a491bULL);
  command_buffer->pushConstants<unsigned char>(
      *kernel->pipelineLayout(), vk::ShaderStageFlagBits::eCompute, 0,
      vk::ArrayProxy<const unsigned char>(static_cast<std::uint32_t>(push_constant.size()),
                                          static_cast<const unsigned char*>(push_constant.data())));

  const std::vector<std::uint64_t> spirv_group_size = kernel->reflection().getGroupSize("main");
  for (std::size_t d = 0; d < 3; ++d) {
    RASSERT(spirv_group_size[d] == ws.vkGroupSize()[d], 0xa0dfcde15c502edbULL, getProgramName(), d, spirv_group_size[d],
            ws.vkGroupSize()[d]);
  }
  // A grid above the per-command limit runs as several commands. The base of each goes to the kernel
  // as a push constant, which every device accepts: a base passed to vkCmdDispatchBase must keep
  // base plus count within the limit, so it cannot reach past it.
  const std::vector<DispatchCommand> commands = planDispatchCommands(ws.group_count);
  const bool dispatch_base = kernel->takesDispatchBase();
  RASSERT(dispatch_base || commands.size() == 1, 0x5e0d7b3a91c2f468ULL,
          "kernel " + getProgramName() + " declares no dispatch base, so its grid of " +
              std::to_string(ws.group_count[0]) + " x " + std::to_string(ws.group_count[1]) + " x " +
              std::to_string(ws.group_count[2]) + " work groups cannot run as the " + std::to_string(commands.size()) +
              " dispatch commands it needs");
  if (dispatch_base) {
    RASSERT(push_constant.size() <= kDispatchBaseOffsetBytes, 0x2b96e4d1c07a53f9ULL, getProgramName(),
            push_constant.size(), kDispatchBaseOffsetBytes);
  }
  for (const DispatchCommand& command : commands) {
    if (dispatch_base) {
      DispatchBase base;
      base.first_group = command.base;
      base.grid_groups_x = halvestra::base::math::narrowCast<std::uint32_t>(ws.group_count[0]);
      command_buffer->pushConstants<DispatchBase>(*kernel->pipelineLayout(), vk::ShaderStageFlagBits::eCompute,
                                                  kDispatchBaseOffsetBytes, base);
    }
    command_buffer->dispatch(command.count[0], command.count[1], command.count[2]);
  }
  if (timestamps) {
    command_buffer->writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, *engine->asyncComputeQueryPool(),
                                   query + 1);
  }
  withCallText("vk::CommandBuffer::end", [&] { command_buffer->end(); });
  last_record_seconds = secondsSince(t0);
  const auto t1 = std::chrono::steady_clock::now();

  std::shared_ptr<vk::raii::Fence> fence = engine->acquireLaunchFence();
  engine->retireCompletedComputeLaunches();
  engine->waitForComputeLaunchCapacity();
  engine->submitCommandBuffer(*command_buffer, *fence);
  last_submit_seconds = secondsSince(t1);

  launch.command_buffer = std::move(command_buffer);
  launch.fence = std::move(fence);
  launch.descriptor_set = std::move(descriptor_set);
  launch.assertion_descriptor_set = std::move(assertion_set);
  launch.query_begin = timestamps ? query : 0;
  launch.query_end = timestamps ? query + 1 : 0;
  launch.rassert_slot = slot;
  engine->enqueueComputeLaunch(std::move(launch));
  last_exec_seconds = secondsSince(t0);
}

}  // namespace avk2
