// 180: descriptors with the shared-atomic histogram; the lane-private schedule goes to unit 181.

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_kernels/descriptor_block.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

void launchBuildDescriptorsRootsift(const float* job_x, const float* job_y, const float* job_sigma,
                                    const float* job_angle, const float* grad_mag, const float* grad_angle,
                                    float* descriptors, int count, int width, int height, bool root_sift,
                                    SiftHistogramSchedule schedule) {
  if (schedule == SiftHistogramSchedule::Repeatable) {
    launchBuildDescriptorsRootsiftLanePrivate(job_x, job_y, job_sigma, job_angle, grad_mag, grad_angle, descriptors,
                                              count, width, height, root_sift);
    return;
  }
  launchWithShape(descriptorShape(count, schedule), build_descriptors_rootsift_kernel<false>, job_x, job_y, job_sigma,
                  job_angle, grad_mag, grad_angle, descriptors, count, width, height, root_sift);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
