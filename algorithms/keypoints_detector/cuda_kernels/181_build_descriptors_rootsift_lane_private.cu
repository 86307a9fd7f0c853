// 181: descriptors with lane-private histograms summed in lane order (the repeatable schedule).

#include "algorithms/keypoints_detector/cuda_kernels/cuda_kernel_support.cuh"
#include "algorithms/keypoints_detector/cuda_kernels/descriptor_block.cuh"
#include "algorithms/keypoints_detector/cuda_sift_launchers.h"

namespace halvestra::algorithms::keypoints_detector::cuda_sift {

void launchBuildDescriptorsRootsiftLanePrivate(const float* job_x, const float* job_y, const float* job_sigma,
                                               const float* job_angle, const float* grad_mag,
                                               const float* grad_angle, float* descriptors, int count, int width,
                                               int height, bool root_sift) {
  launchWithShape(descriptorShape(count, SiftHistogramSchedule::Repeatable), build_descriptors_rootsift_kernel<true>,
                  job_x, job_y, job_sigma, job_angle, grad_mag, grad_angle, descriptors, count, width, height,
                  root_sift);
}

}  // namespace halvestra::algorithms::keypoints_detector::cuda_sift
