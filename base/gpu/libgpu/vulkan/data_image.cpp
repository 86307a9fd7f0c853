#include "base/gpu/libgpu/vulkan/data_image.h"

#include <utility>

#include "base/gpu/libgpu/vulkan/engine.h"
#include "base/gpu/libgpu/vulkan/memory_allocator.h"
#include "base/gpu/libgpu/vulkan/vk_context.h"

namespace avk2 {

ImageData::ImageData(std::shared_ptr<VkContext> owner, VmaAllocator_T* allocator, std::weak_ptr<VulkanEngine> engine,
                     VkImage image, VmaAllocation_T* allocation, vk::raii::Sampler sampler, vk::ImageLayout layout,
                     vk::ImageAspectFlags aspect, vk::Format format, std::uint64_t width, std::uint64_t height,
                     std::uint64_t cn)
    : owner_(std::move(owner)),
      allocator_(allocator),
      engine_(std::move(engine)),
      image_(image),
      allocation_(allocation),
      sampler_(std::move(sampler)),
      width_(width),
      height_(height),
      cn_(cn),
      current_layout_(layout),
      aspect_mask_(aspect),
      format_(format) {
  try {
    whole_view_ = createImageView(cn_, true);
    for (std::uint64_t layer = 0; layer < cn_; ++layer) {
      arrayed_layer_views_.push_back(createImageView(layer, true));
      plain_layer_views_.push_back(createImageView(layer, false));
    }
  } catch (...) {
    plain_layer_views_.clear();
    arrayed_layer_views_.clear();
    whole_view_.clear();
    vmaDestroyImage(allocator_, image_, allocation_);
    throw;
  }
}

ImageData::~ImageData() {
  // The views and the sampler go before the image they refer to.
  plain_layer_views_.clear();
  arrayed_layer_views_.clear();
  whole_view_.clear();
  sampler_.clear();
  vmaDestroyImage(allocator_, image_, allocation_);
  owner_.reset();
}

vk::raii::ImageView ImageData::createImageView(std::uint64_t c, bool arrayed) const {
  RASSERT(c < cn_ || c == cn_, 0xc22d9863eb13b4d0ULL, c, cn_);
  const bool whole = c == cn_;
  const vk::ImageSubresourceRange range(aspect_mask_, 0, 1, whole ? 0U : static_cast<std::uint32_t>(c),
                                        whole ? static_cast<std::uint32_t>(cn_) : 1U);
  const vk::ImageViewCreateInfo create_info({}, vk::Image(image_),
                                            arrayed ? vk::ImageViewType::e2DArray : vk::ImageViewType::e2D, format_,
                                            vk::ComponentMapping(), range);
  return withCallText("Device::createImageView", [&] { return vk::raii::ImageView(*owner_->device_, create_info); });
}

const vk::raii::ImageView& ImageData::layerView(std::uint64_t layer, bool arrayed) const {
  RASSERT(layer < cn_, 0x13a0be6a70205614ULL, layer, cn_);
  return arrayed ? arrayed_layer_views_[layer] : plain_layer_views_[layer];
}

void ImageData::transitionLayout(VulkanEngine& engine, vk::ImageLayout old_layout, vk::ImageLayout new_layout) {
  RASSERT(old_layout == getCurrentLayout(), 0xe819a21826e250c1ULL, vk::to_string(old_layout),
          vk::to_string(getCurrentLayout()));
  if (old_layout == new_layout) {
    return;
  }
  const auto operations = engine.lockOperations();
  vk::raii::CommandBuffer command_buffer = engine.allocateCommandBuffer();
  command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
  const vk::ImageMemoryBarrier barrier({}, {}, old_layout, new_layout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                       vk::Image(image_), vk::ImageSubresourceRange(aspect_mask_, 0, 1, 0, nlayers()));
  command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eAllCommands, {},
                                 {}, {}, barrier);
  command_buffer.end();
  const std::shared_ptr<vk::raii::Fence> fence = engine.getOperationFence("transitionLayout");
  engine.submitAndWait(command_buffer, *fence);
  current_layout_ = new_layout;
}

}  // namespace avk2
