// Every CUDA SIFT kernel unit in one nvcc compilation. nvcc's fixed cost per compilation and target
// architecture dominates kernels this small: one compilation takes about a tenth of the time of one
// per unit. Each unit stays a file of its own, the detector-side ITQ encoding units (200 to 220) among
// them: they run as stages of this pipeline only.

#include "algorithms/keypoints_detector/cuda_kernels/010_prepare_gray_f32.cu"
#include "algorithms/keypoints_detector/cuda_kernels/030_downsample_octave_base.cu"
#include "algorithms/keypoints_detector/cuda_kernels/040_gaussian_blur_horizontal.cu"
#include "algorithms/keypoints_detector/cuda_kernels/050_gaussian_blur_vertical.cu"
#include "algorithms/keypoints_detector/cuda_kernels/060_build_dog.cu"
#include "algorithms/keypoints_detector/cuda_kernels/070_detect_extrema_flags.cu"
#include "algorithms/keypoints_detector/cuda_kernels/080_count_candidates_rows.cu"
#include "algorithms/keypoints_detector/cuda_kernels/085_stable_compact_tile_counts.cu"
#include "algorithms/keypoints_detector/cuda_kernels/090_scatter_candidates_rows.cu"
#include "algorithms/keypoints_detector/cuda_kernels/095_stable_compact_scatter.cu"
#include "algorithms/keypoints_detector/cuda_kernels/100_refine_keypoints.cu"
#include "algorithms/keypoints_detector/cuda_kernels/110_count_refined_rows.cu"
#include "algorithms/keypoints_detector/cuda_kernels/120_scatter_refined_keypoints.cu"
#include "algorithms/keypoints_detector/cuda_kernels/130_compute_gradients.cu"
#include "algorithms/keypoints_detector/cuda_kernels/140_assign_orientations.cu"
#include "algorithms/keypoints_detector/cuda_kernels/150_score_and_bin_oriented_jobs.cu"
#include "algorithms/keypoints_detector/cuda_kernels/180_build_descriptors_rootsift.cu"
#include "algorithms/keypoints_detector/cuda_kernels/181_build_descriptors_rootsift_lane_private.cu"
#include "algorithms/keypoints_detector/cuda_kernels/190_pack_descriptors_fp16.cu"
#include "algorithms/keypoints_detector/cuda_kernels/200_itq_center_project.cu"
#include "algorithms/keypoints_detector/cuda_kernels/210_itq_rotate.cu"
#include "algorithms/keypoints_detector/cuda_kernels/220_itq_pack_binary.cu"
