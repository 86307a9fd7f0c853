#pragma once

// The Vulkan backing of a device image: a 2D image array with one layer per channel, its memory, a
// sampler, a view of all layers and two views per layer (as a one-layer array and as a plain 2D
// image), and the layout the image is in. Like BufferData it keeps the device context it was made on
// alive and releases through that context's allocator. Internal to the GPU layer.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/core/rassert.h"
#include "base/gpu/libgpu/vulkan/vk_common.h"

namespace avk2 {

struct VmaAllocation_T;
struct VmaAllocator_T;
class VkContext;
class VulkanEngine;

class ImageData {
 public:
  ImageData(std::shared_ptr<VkContext> owner, VmaAllocator_T* allocator, std::weak_ptr<VulkanEngine> engine,
            VkImage image, VmaAllocation_T* allocation, vk::raii::Sampler sampler, vk::ImageLayout layout,
            vk::ImageAspectFlags aspect, vk::Format format, std::uint64_t width, std::uint64_t height,
            std::uint64_t cn);
  ImageData(const ImageData&) = delete;
  ImageData& operator=(const ImageData&) = delete;
  ~ImageData();

  // A view of layer c, or of every layer when c equals the channel count; arrayed views are 2D
  // arrays, the others plain 2D views.
  vk::raii::ImageView createImageView(std::uint64_t c, bool arrayed) const;
  // Moves the whole image to a new layout with a barrier, waiting for it on the engine.
  void transitionLayout(VulkanEngine& engine, vk::ImageLayout old_layout, vk::ImageLayout new_layout);

  vk::ImageLayout getCurrentLayout() const { return current_layout_; }
  std::uint64_t channels() const { return cn_; }
  std::uint32_t nlayers() const {
    RASSERT(channels() >= 1, 0xeee6220b7fd4e04dULL);
    return static_cast<std::uint32_t>(cn_);
  }
  std::uint64_t width() const { return width_; }
  std::uint64_t height() const { return height_; }
  vk::Image image() const { return vk::Image(image_); }
  vk::ImageAspectFlags aspectMask() const { return aspect_mask_; }
  vk::Format format() const { return format_; }
  const vk::raii::ImageView& wholeView() const { return whole_view_; }
  const vk::raii::ImageView& layerView(std::uint64_t layer, bool arrayed) const;
  const vk::raii::Sampler& sampler() const { return sampler_; }
  // The engine that made the image, or null once it is gone.
  std::shared_ptr<VulkanEngine> engine() const { return engine_.lock(); }
  // Whether engine made the image (and still exists): only that engine's device may use it.
  bool isFrom(const VulkanEngine* engine) const { return engine != nullptr && engine_.lock().get() == engine; }

 private:
  std::shared_ptr<VkContext> owner_;
  VmaAllocator_T* allocator_ = nullptr;
  std::weak_ptr<VulkanEngine> engine_;
  VkImage image_ = VK_NULL_HANDLE;
  VmaAllocation_T* allocation_ = nullptr;
  vk::raii::Sampler sampler_;
  vk::raii::ImageView whole_view_ = nullptr;
  std::vector<vk::raii::ImageView> arrayed_layer_views_;
  std::vector<vk::raii::ImageView> plain_layer_views_;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  std::uint64_t cn_ = 0;
  vk::ImageLayout current_layout_ = vk::ImageLayout::eUndefined;
  vk::ImageAspectFlags aspect_mask_;
  vk::Format format_ = vk::Format::eUndefined;
};

}  // namespace avk2
