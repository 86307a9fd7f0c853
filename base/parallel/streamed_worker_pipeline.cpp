#include "base/parallel/streamed_worker_pipeline.h"

namespace halvestra::base::parallel::streamed_detail {

Lease::Lease(InFlightBytes& counter, std::uint64_t bytes) : bytes_(bytes) {
  const std::uint64_t previous = counter.current.fetch_add(bytes, std::memory_order_acq_rel);
  if (bytes > std::numeric_limits<std::uint64_t>::max() - previous) {
    counter.current.fetch_sub(bytes, std::memory_order_acq_rel);
    RASSERT(false, 0xe4a988daeac81d98ULL, bytes, previous);
  }
  counter_ = &counter;
  const std::uint64_t now = previous + bytes;
  std::uint64_t peak = counter.peak.load(std::memory_order_relaxed);
  while (now > peak && !counter.peak.compare_exchange_weak(peak, now, std::memory_order_acq_rel)) {
  }
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    counter_ = std::exchange(other.counter_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void Lease::release() noexcept {
  if (counter_ != nullptr) {
    counter_->current.fetch_sub(bytes_, std::memory_order_acq_rel);
    counter_ = nullptr;
  }
}

void addLoadedBytes(std::atomic<std::uint64_t>& total, std::uint64_t n) {
  const std::uint64_t previous = total.fetch_add(n, std::memory_order_relaxed);
  RASSERT(n <= std::numeric_limits<std::uint64_t>::max() - previous, 0x1d7dec69b14695baULL, n, previous);
}

void checkPreconditions(std::uint64_t item_count, const std::vector<IndexedWorkerSpec>& specs,
                        const std::vector<std::uint64_t>& owners, const StreamedWorkerPipelineOptions& options) {
  RASSERT(!specs.empty() && owners.size() == item_count && options.io_threads > 0U &&
              options.maximum_in_flight > 0U,
          0xcad80cbec4e1be3aULL, specs.size(), owners.size(), item_count, options.io_threads,
          options.maximum_in_flight);
  for (const std::uint64_t owner : owners) {
    RASSERT(owner < specs.size(), 0xcbfe210b8baf74fdULL, owner, specs.size());
  }
}

}  // namespace halvestra::base::parallel::streamed_detail
