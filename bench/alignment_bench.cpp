// End-to-end alignment of a folder of JPEG photos, as a measuring instrument: photos and EXIF read,
// calibration groups and bootstrap focal lengths, Vulkan SIFT detection, the streamed matching
// pipeline, matched-only quality tracks, covisibility, the SfM dataset, the standalone-quality seed
// and runIncrementalSfm with the "standalone_quality_v5" profile. Prints the wall time and peak
// resident memory of every step and writes one line per registered photo:
//
//   name qw qx qy qz tx ty tz f
//
// (world-to-camera rotation and translation as COLMAP writes them, focal length in pixels; for the
// frame model the vertical focal length). The glue is thin on purpose: the alignment driver takes its
// place when it exists. bench/alignment_compare.sh runs it beside COLMAP on the same photos.
//
//   halvestra_alignment_bench align IMAGE_DIR POSES_OUT [THREADS] [OPTION...]
//       --save-matches FILE   also write the keypoints and fine matches after matching
//   halvestra_alignment_bench realign IMAGE_DIR MATCHES_FILE POSES_OUT [THREADS] [OPTION...]
//       photos, calibration bootstrap, then tracks, seed and engine from a --save-matches file: the
//       slow front end (detection and matching) is skipped; a measuring aid, not the measured path
//   OPTIONs of both (for investigation; the defaults are the measured configuration):
//       --solver-threads N       threads of every bundle adjustment (default 1: the same bits on every run)
//       --final-intrinsics SET   what the final bundle adjustment frees: core8 (default), fixed, f, f_k1,
//                                f_k1_k2, f_k1_p1_p2
//       --pre-final-poses FILE   the poses after the last accepted camera, before the final adjustment
//       --keypoints-per-megapixel N   the detector's density cap (align only; default the matching run's 2000)
//       --staged-ba-pass-through 0|1   the engine's staged-BA pass-through switch (default the profile's)
//       --ba-iterations N        iteration cap of the geometry, intrinsics and focal-continuation stages of
//                                the complete and final bundle adjustments (default the profile's)
//       --insertion MODE         unified (default: the profile's unified-bundle insertion) or legacy_pnp
//   halvestra_alignment_bench downscale IMAGE_DIR OUT_DIR FACTOR
//       box-filtered copies of the JPEGs (quality 95) that keep make, model and focal lengths in EXIF
//   halvestra_alignment_bench score CAMERAS_DIR POSES_FILE
//       the poses against the surveyed cameras of ../shared/data/multiview (NAME.camera files):
//       similarity fit on the camera centres, then centre and rotation error per photo
//
// Needs HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1 on a machine whose only Vulkan device is lavapipe.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "algorithms/keypoints_matching/streamed_feature_detection.h"
#include "algorithms/keypoints_matching/streamed_matching_pipeline.h"
#include "algorithms/keypoints_matching/testing/in_memory_matching_store.h"
#include "algorithms/keypoints_matching/testing/surveyed_views.h"
#include "algorithms/sfm/calibration/calibration_bootstrap.h"
#include "algorithms/sfm/core/testing/sfm_metrics.h"
#include "algorithms/sfm/core/testing/synthetic_scene.h"
#include "algorithms/sfm/dataset/sfm_dataset.h"
#include "algorithms/sfm/engine/incremental_sfm.h"
#include "algorithms/sfm/seed/standalone_quality_seed.h"
#include "algorithms/sfm/tracks/covisibility_report.h"
#include "algorithms/sfm/tracks/matched_track_builder.h"
#include "bench/process_memory.h"
#include "bench/vulkan_bench_device.h"
#include "io/exif_reader.h"
#include "io/image_io.h"

namespace {

namespace fs = std::filesystem;
using namespace halvestra;
using namespace halvestra::algorithms;
using Clock = std::chrono::steady_clock;

// The seed search of the driver's first build: candidate pairs given a geometry evaluation, third-view
// checks, and the calibrated frame seed as the evaluation.
constexpr std::uint64_t kSeedProxyCandidates = 50;
constexpr std::uint64_t kSeedThirdViewCandidates = 20;

// The step that runs, for the failure line.
std::string current_step = "start";

// Times one step and reports its peak resident memory (VmHWM restarted from the current size where
// the kernel allows it; else the process peak so far).
class StepTimer {
 public:
  explicit StepTimer(std::string name) : name_(std::move(name)) {
    peak_reset_ = bench::resetPeakResident();
    current_step = name_;
    start_ = Clock::now();
  }
  ~StepTimer() {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::printf("[align-bench] step=%s seconds=%.3f peak_rss_mib=%.1f%s\n", name_.c_str(), seconds,
                bench::statusMiB("VmHWM"), peak_reset_ ? "" : " (process peak)");
    std::fflush(stdout);
  }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  std::string name_;
  bool peak_reset_ = false;
  Clock::time_point start_;
};

bool isJpeg(const fs::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".jpg" || extension == ".jpeg";
}

// The JPEGs of a folder in name order.
std::vector<fs::path> listPhotos(const fs::path& folder) {
  std::vector<fs::path> photos;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && isJpeg(entry.path())) {
      photos.push_back(entry.path());
    }
  }
  std::sort(photos.begin(), photos.end());
  return photos;
}

// --- align -------------------------------------------------------------------------------------------

struct Photo {
  fs::path path;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<io::ExifMetadata> exif;
};

// What the front end hands the tracks: every image's keypoints and keypoint count, and the fine stage's
// pairs in image-pair order.
struct MatchedFeatures {
  std::vector<std::vector<SiftKeypoint>> keypoints;
  std::vector<std::uint64_t> keypoint_counts;
  std::vector<PairwiseMatches> fine_pairs;
};

// Options of the align and realign modes.
struct AlignOptions {
  std::int32_t threads = 4;                // thread budget of the seed and the engine
  std::int32_t solver_threads = 1;         // threads of every bundle adjustment; 1: the same bits every run
  std::string final_intrinsics = "core8";  // what the final bundle adjustment frees
  fs::path save_matches;                   // empty: the matches are not written
  fs::path pre_final_poses;                // empty: the poses before the final adjustment are not written
  std::int32_t keypoints_per_megapixel = 0;  // detector density cap; 0: the matching run's
  std::int32_t ba_iterations = 0;          // complete and final BA stage iteration cap; 0: the profile's
  std::int32_t staged_ba_pass_through = -1;  // 0 or 1: the engine's staged-BA pass-through; -1: the profile's
  bool legacy_pnp_insertion = false;       // true: the engine's legacy PnP insertion instead of the profile's
};

// The bytes of the matches file: "HVMATCH1", the image count, per image the keypoint count and the raw
// keypoints, then the pair count and per pair its fields and matches. Host byte order (a cache on the
// machine that wrote it).
constexpr char kMatchesMagic[8] = {'H', 'V', 'M', 'A', 'T', 'C', 'H', '1'};

template <typename T>
void writeValue(std::ostream& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
T readValue(std::istream& in) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};
  if (!in.read(reinterpret_cast<char*>(&value), sizeof(T))) {
    throw std::runtime_error("matches file cut short");
  }
  return value;
}

// A count read from the file, refused above the limit (a lying header must not allocate the machine).
std::uint64_t readCount(std::istream& in, std::uint64_t limit, const char* what) {
  const auto count = readValue<std::uint64_t>(in);
  if (count > limit) {
    throw std::runtime_error(std::string("matches file: implausible ") + what + " count " + std::to_string(count));
  }
  return count;
}

void saveMatches(const fs::path& file, const MatchedFeatures& features) {
  std::ofstream out(file, std::ios::binary);
  out.write(kMatchesMagic, sizeof(kMatchesMagic));
  writeValue<std::uint64_t>(out, features.keypoints.size());
  for (std::size_t i = 0; i < features.keypoints.size(); ++i) {
    writeValue<std::uint64_t>(out, features.keypoint_counts[i]);
    writeValue<std::uint64_t>(out, features.keypoints[i].size());
    out.write(reinterpret_cast<const char*>(features.keypoints[i].data()),
              static_cast<std::streamsize>(features.keypoints[i].size() * sizeof(SiftKeypoint)));
  }
  writeValue<std::uint64_t>(out, features.fine_pairs.size());
  for (const PairwiseMatches& pair : features.fine_pairs) {
    writeValue<std::uint64_t>(out, pair.image_index_a);
    writeValue<std::uint64_t>(out, pair.image_index_b);
    writeValue<std::int32_t>(out, pair.selection_score);
    writeValue<std::uint64_t>(out, pair.fiducial_correspondence_count);
    writeValue<std::uint64_t>(out, pair.distinct_fiducial_tag_count);
    writeValue<std::uint64_t>(out, pair.effective_support);
    writeValue<std::uint8_t>(out, pair.verified ? 1 : 0);
    writeValue<std::uint64_t>(out, pair.matches.size());
    for (const KeypointMatch& match : pair.matches) {
      writeValue<std::uint64_t>(out, match.keypoint_index_a);
      writeValue<std::uint64_t>(out, match.keypoint_index_b);
      writeValue<float>(out, match.distance);
      writeValue<std::int32_t>(out, static_cast<std::int32_t>(match.evidence.source));
      writeValue<double>(out, match.evidence.weight);
      writeValue<std::uint64_t>(out, match.evidence.semantic_group);
    }
  }
  out.flush();
  if (!out) {
    throw std::runtime_error("cannot write " + file.string());
  }
}

MatchedFeatures loadMatches(const fs::path& file, std::size_t image_count) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + file.string());
  }
  char magic[sizeof(kMatchesMagic)] = {};
  if (!in.read(magic, sizeof(magic)) || !std::equal(magic, magic + sizeof(magic), kMatchesMagic)) {
    throw std::runtime_error(file.string() + " is not a matches file");
  }
  constexpr std::uint64_t kLimit = 1ULL << 26;
  if (readCount(in, kLimit, "image") != image_count) {
    throw std::runtime_error("matches file: its image count differs from the folder's");
  }
  MatchedFeatures features;
  for (std::size_t i = 0; i < image_count; ++i) {
    features.keypoint_counts.push_back(readCount(in, kLimit, "keypoint"));
    std::vector<SiftKeypoint>& keypoints = features.keypoints.emplace_back(readCount(in, kLimit, "keypoint"));
    if (!in.read(reinterpret_cast<char*>(keypoints.data()),
                 static_cast<std::streamsize>(keypoints.size() * sizeof(SiftKeypoint)))) {
      throw std::runtime_error("matches file cut short");
    }
  }
  const std::uint64_t pairs = readCount(in, kLimit, "pair");
  for (std::uint64_t p = 0; p < pairs; ++p) {
    PairwiseMatches& pair = features.fine_pairs.emplace_back();
    pair.image_index_a = readValue<std::uint64_t>(in);
    pair.image_index_b = readValue<std::uint64_t>(in);
    if (pair.image_index_a >= image_count || pair.image_index_b >= image_count) {
      throw std::runtime_error("matches file: a pair names an unknown image");
    }
    pair.selection_score = readValue<std::int32_t>(in);
    pair.fiducial_correspondence_count = readValue<std::uint64_t>(in);
    pair.distinct_fiducial_tag_count = readValue<std::uint64_t>(in);
    pair.effective_support = readValue<std::uint64_t>(in);
    pair.verified = readValue<std::uint8_t>(in) != 0;
    pair.matches.resize(readCount(in, kLimit, "match"));
    for (KeypointMatch& match : pair.matches) {
      match.keypoint_index_a = readValue<std::uint64_t>(in);
      match.keypoint_index_b = readValue<std::uint64_t>(in);
      if (match.keypoint_index_a >= features.keypoints[pair.image_index_a].size() ||
          match.keypoint_index_b >= features.keypoints[pair.image_index_b].size()) {
        throw std::runtime_error("matches file: a match names an unknown keypoint");
      }
      match.distance = readValue<float>(in);
      match.evidence.source = static_cast<CorrespondenceEvidenceSource>(readValue<std::int32_t>(in));
      match.evidence.weight = readValue<double>(in);
      match.evidence.semantic_group = readValue<std::uint64_t>(in);
    }
  }
  return features;
}

// Photos, EXIF and the calibration bootstrap; an empty result after a failure line.
struct PhotoSet {
  std::vector<Photo> photos;
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  sfm::SharedCalibrationBootstrap bootstrap;
};

std::optional<PhotoSet> readPhotoSet(const fs::path& folder) {
  PhotoSet set;
  // Photos and EXIF. The sizes come from a decode: the detection step needs them before it reads.
  {
    StepTimer step("photos_and_exif");
    for (const fs::path& path : listPhotos(folder)) {
      Photo photo;
      photo.path = path;
      const base::image::Image gray = io::readImage(path, {base::image::PixelFormat::Gray8});
      photo.width = static_cast<std::int32_t>(gray.width());
      photo.height = static_cast<std::int32_t>(gray.height());
      photo.exif = io::readExifMetadata(path.string(), false);
      set.photos.push_back(std::move(photo));
    }
  }
  const auto image_count = static_cast<std::int32_t>(set.photos.size());
  std::printf("[align-bench] photos=%d folder=%s\n", image_count, folder.string().c_str());
  if (image_count < 2) {
    std::fprintf(stderr, "fewer than two JPEG photos in %s\n", folder.string().c_str());
    return std::nullopt;
  }
  for (const Photo& photo : set.photos) {
    set.sizes.emplace_back(photo.width, photo.height);
  }

  // Calibration groups and their bootstrap focal lengths.
  {
    StepTimer step("calibration_bootstrap");
    std::vector<sfm::CalibrationBootstrapImage> images;
    for (std::int32_t i = 0; i < image_count; ++i) {
      const Photo& photo = set.photos[static_cast<std::size_t>(i)];
      sfm::CalibrationBootstrapImage image;
      image.image_id = i;
      image.width = photo.width;
      image.height = photo.height;
      if (photo.exif) {
        image.focal_mm = photo.exif->focal_length_mm;
        image.camera_make = photo.exif->make;
        image.camera_model = photo.exif->model;
        image.lens_make = photo.exif->lens_make;
        image.lens_model = photo.exif->lens_model;
        image.digital_zoom = photo.exif->digital_zoom;
        image.focal_plane_pixels_per_mm = photo.exif->focal_plane_resolution_per_mm;
        image.focal_length_35mm_equivalent = photo.exif->focal_length_35mm;
      }
      images.push_back(image);
    }
    set.bootstrap = sfm::buildSharedCalibrationBootstrap(images);
  }
  if (!set.bootstrap.ok) {
    std::fprintf(stderr, "[align-bench] failed step=calibration_bootstrap reason=%s\n", set.bootstrap.error.c_str());
    return std::nullopt;
  }
  for (const sfm::CalibrationBootstrapGroupReport& group : set.bootstrap.group_reports) {
    std::printf("[align-bench] calibration_group=%d images=%zu f_px=%.3f source=%s\n", group.group_id,
                group.image_ids.size(), group.selected_f_px, sfm::calibrationFocalSourceName(group.source));
  }
  return set;
}

// Vulkan SIFT detection and the streamed matching pipeline; the tracks take the fine stage's pairs.
MatchedFeatures detectAndMatch(const std::vector<Photo>& photos,
                               const std::vector<std::pair<std::int32_t, std::int32_t>>& sizes, std::uint64_t device,
                               std::int32_t keypoints_per_megapixel) {
  std::vector<MatchingSourceImage> raw(photos.size());
  {
    StepTimer step("detection");
    FeatureMatchingPipelineConfig config;
    config.gpu_api = base::gpu::GpuExecutionApi::Vulkan;
    config.detector.execution_profile = 1;  // "repeatable_native_v1": the same keypoints on every run
    if (keypoints_per_megapixel > 0) {
      config.detector.keypoints_per_megapixel = keypoints_per_megapixel;
    }
    config.gpu_workers.devices = {GpuWorkerDevice{base::gpu::GpuExecutionApi::Vulkan, device, "lavapipe", 1}};
    const StreamedFeatureDetectionResult detected = detectFeaturesFromSource(
        sizes,
        [&](std::size_t i) {
          FeatureDetectionInput input;
          input.gray = io::readImage(photos[i].path, {base::image::PixelFormat::Gray8});
          return input;
        },
        [&](std::size_t i, DetectedImageFeatures features) {
          raw[i].keypoints = std::move(features.keypoints);
          raw[i].descriptors = std::move(features.descriptors);
          raw[i].semantic_flags = std::move(features.semantic_flags);
        },
        config, [](const std::string&) {}, 2, 4);
    std::uint64_t keypoints = 0;
    for (const std::uint64_t count : detected.keypoint_counts) {
      keypoints += count;
    }
    std::printf("[align-bench] keypoints_per_photo=%.0f\n", static_cast<double>(keypoints) / photos.size());
  }

  MatchedFeatures features;
  {
    StepTimer step("matching");
    algorithms::testing::InMemoryMatchingStore store(raw, sizes);
    GpuWorkerExecutionConfig workers;
    workers.gpu_workers_per_device = 2;
    workers.devices.push_back({base::gpu::GpuExecutionApi::Vulkan, device, "lavapipe", 1});
    const StreamedMatchingResult result =
        runMatchingPipelineFromSource(store.counts(), store.sizes(), store.sources(), MatchingPipelineConfig{},
                                      base::gpu::GpuExecutionApi::Vulkan, workers, {}, {}, StreamedMatchingOptions{});
    std::size_t matches = 0;
    for (algorithms::testing::SunkPair& sunk : store.sunk()) {
      if (sunk.stage == MatchingDataStage::Fine) {
        matches += sunk.pair.matches.size();
        features.fine_pairs.push_back(std::move(sunk.pair));
      }
    }
    // The sink sees the pairs in the order the workers finish them: put them in pair order so that
    // what follows does not depend on it.
    std::sort(features.fine_pairs.begin(), features.fine_pairs.end(),
              [](const PairwiseMatches& a, const PairwiseMatches& b) {
                return std::pair(a.image_index_a, a.image_index_b) < std::pair(b.image_index_a, b.image_index_b);
              });
    for (const std::size_t count : store.counts()) {
      features.keypoint_counts.push_back(count);
    }
    std::printf("[align-bench] pairs basic=%zu coarse=%zu fine=%zu fine_matches=%zu\n", result.basic_rows.size(),
                result.coarse_rows.size(), features.fine_pairs.size(), matches);
  }
  for (MatchingSourceImage& image : raw) {
    features.keypoints.push_back(std::move(image.keypoints));
  }
  return features;
}

std::optional<sfm::IntrinsicsMask> finalIntrinsicsMask(const std::string& name) {
  if (name == "core8") return sfm::core8IntrinsicsMask();
  if (name == "fixed") return sfm::emptyIntrinsicsMask();
  if (name == "f") return sfm::focalOnlyIntrinsicsMask();
  if (name == "f_k1") return sfm::focalK1IntrinsicsMask();
  if (name == "f_k1_k2") return sfm::focalK1K2IntrinsicsMask();
  if (name == "f_k1_p1_p2") return sfm::focalK1P1P2IntrinsicsMask();
  return std::nullopt;
}

// Registered cameras as "name qw qx qy qz tx ty tz f" lines (world to camera, COLMAP's convention).
bool writePoses(const fs::path& output, const std::vector<Photo>& photos, std::vector<sfm::RegisteredCamera> cameras,
                const std::map<std::int32_t, double>& focal_by_image) {
  std::ofstream out(output);
  std::sort(cameras.begin(), cameras.end(),
            [](const sfm::RegisteredCamera& a, const sfm::RegisteredCamera& b) { return a.image_id < b.image_id; });
  for (const sfm::RegisteredCamera& camera : cameras) {
    const std::array<double, 9> c2w =
        sfm::testing::rotationFromQuaternion({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]});
    double t[3];
    for (int r = 0; r < 3; ++r) {  // t = -R^T C with R^T the world-to-camera rotation
      t[r] = -(c2w[static_cast<std::size_t>(r)] * camera.pose[4] + c2w[static_cast<std::size_t>(3 + r)] * camera.pose[5] +
               c2w[static_cast<std::size_t>(6 + r)] * camera.pose[6]);
    }
    const auto focal = focal_by_image.find(camera.image_id);
    char line[512];
    std::snprintf(line, sizeof(line), "%s %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n",
                  photos[static_cast<std::size_t>(camera.image_id)].path.filename().string().c_str(), camera.pose[0],
                  -camera.pose[1], -camera.pose[2], -camera.pose[3], t[0], t[1], t[2],
                  focal == focal_by_image.end() ? 0.0 : focal->second);
    out << line;
  }
  out.close();
  return static_cast<bool>(out);
}

// Tracks, dataset, seed and engine from the matched features; writes the poses.
int alignFromMatches(const PhotoSet& set, const MatchedFeatures& features, const fs::path& output,
                     const AlignOptions& options) {
  const std::vector<Photo>& photos = set.photos;
  const auto image_count = static_cast<std::int32_t>(photos.size());
  const std::optional<sfm::IntrinsicsMask> final_mask = finalIntrinsicsMask(options.final_intrinsics);
  if (!final_mask) {
    std::fprintf(stderr, "unknown --final-intrinsics %s\n", options.final_intrinsics.c_str());
    return 1;
  }

  // Tracks, covisibility, keypoints and the SfM dataset.
  std::vector<sfm::Track> tracks;
  sfm::CovisibilityReport covisibility;
  sfm::SfmKeypointMap keypoint_map;
  sfm::SfmProjectionAdapters adapters;
  {
    StepTimer step("tracks_and_dataset");
    sfm::TrackBuildInput input;
    input.keypoint_counts_per_image = features.keypoint_counts;
    input.fine_matches = features.fine_pairs;
    tracks = sfm::buildMatchedOnlyQualityTracks(input, true).tracks;
    // The matched-only builder keeps the ids of the full run (gaps where singletons were left out); the
    // engine's profile looks tracks up by dense ids.
    for (std::size_t row = 0; row < tracks.size(); ++row) {
      tracks[row].track_id = row;
    }
    covisibility = sfm::computeCovisibilityReport(tracks, photos.size(), sfm::CovisibilityStorage::Dense);
    // Positions, and the detector scale and response that the control-track selection ranks by.
    for (std::size_t image = 0; image < features.keypoints.size(); ++image) {
      const std::vector<SiftKeypoint>& keypoints = features.keypoints[image];
      std::vector<sfm::SfmKeypointCoordinate>& coordinates = keypoint_map.dense_coordinates.emplace_back();
      std::unordered_map<std::uint64_t, double>& scales = keypoint_map.scales[image];
      std::unordered_map<std::uint64_t, double>& responses = keypoint_map.responses[image];
      coordinates.reserve(keypoints.size());
      for (std::size_t row = 0; row < keypoints.size(); ++row) {
        coordinates.emplace_back(keypoints[row].x, keypoints[row].y);
        scales.emplace(row, keypoints[row].scale);
        responses.emplace(row, keypoints[row].response);
      }
    }
    adapters = sfm::buildSfmProjectionAdapters(set.bootstrap.calibration_state, image_count, true);
    std::printf("[align-bench] tracks=%zu\n", tracks.size());
  }
  sfm::IncrementalSfmInput input;
  input.dataset = sfm::SfmDataset{image_count,
                                  &tracks,
                                  &covisibility,
                                  &keypoint_map,
                                  &set.bootstrap.calibration_state,
                                  &adapters.pinhole_by_image,
                                  &adapters.frame_by_image,
                                  nullptr,
                                  adapters.compatibility_intrinsics};
  if (const std::string code = sfm::validateSfmDataset(input.dataset); !code.empty()) {
    std::fprintf(stderr, "[align-bench] failed step=dataset reason=%s\n", code.c_str());
    return 2;
  }

  // The two-view seed.
  {
    StepTimer step("seed");
    std::vector<std::int32_t> owners;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> image_sizes;
    for (std::int32_t i = 0; i < image_count; ++i) {
      owners.push_back(i);
      image_sizes.emplace_back(photos[static_cast<std::size_t>(i)].width, photos[static_cast<std::size_t>(i)].height);
    }
    sfm::StandaloneQualitySeedResult seed;
    sfm::initializeStandaloneQualitySeed(seed, owners, tracks, covisibility, features.fine_pairs, keypoint_map,
                                         adapters.pinhole_by_image, {}, image_sizes, -1, -1, kSeedProxyCandidates,
                                         kSeedThirdViewCandidates, options.threads, true);
    if (!seed.success) {
      std::fprintf(stderr, "[align-bench] failed step=seed reason=%s\n", seed.failure_reason.c_str());
      return 2;
    }
    std::printf("[align-bench] seed images=%d,%d third=%d points=%d\n", seed.image_a, seed.image_b, seed.third_image,
                seed.calibration_validated_points);
    input.seed_image_a = seed.image_a;
    input.seed_image_b = seed.image_b;
    input.seed_cameras = seed.cameras;
    input.seed_points = seed.points;
  }

  // The incremental engine with the profile's own insertion (unified bundle) unless asked otherwise.
  sfm::IncrementalSfmResult result;
  std::vector<sfm::RegisteredCamera> pre_final_cameras;
  std::map<std::int32_t, double> pre_final_focal;
  {
    StepTimer step("incremental_sfm");
    sfm::IncrementalSfmConfig config = sfm::makeStandaloneQualityIncrementalSfmExecutionProfile(options.threads).config;
    if (options.legacy_pnp_insertion) {
      config.camera_insertion_mode = sfm::CameraInsertionMode::LegacyPnp;
    }
    config.solver_threads = std::min(options.solver_threads, config.total_thread_budget);
    config.final_ba_required_intrinsics = *final_mask;
    if (options.staged_ba_pass_through >= 0) {
      config.staged_ba_pass_through = options.staged_ba_pass_through != 0;
    }
    if (options.ba_iterations > 0) {
      config.complete_ba_geometry_max_iterations = options.ba_iterations;
      config.complete_ba_intrinsics_max_iterations = options.ba_iterations;
      config.complete_ba_focal_continuation_max_iterations = options.ba_iterations;
    }
    if (!options.pre_final_poses.empty()) {
      config.reconstruction_snapshot_callback = [&](const std::vector<sfm::RegisteredCamera>& cameras,
                                                    const std::vector<sfm::TriangulatedPoint>&,
                                                    const sfm::CameraInsertionCalibrationState& calibration) {
        pre_final_cameras = cameras;
        pre_final_focal.clear();
        for (const auto& [image, group] : calibration.group_by_image) {
          for (const sfm::CameraInsertionCalibrationGroup& entry : calibration.groups) {
            if (entry.group_id == group) pre_final_focal[image] = entry.calibration.f;
          }
        }
      };
    }
    std::printf("[align-bench] solver_threads=%d final_intrinsics=%s insertion=%s\n", config.solver_threads,
                options.final_intrinsics.c_str(), options.legacy_pnp_insertion ? "legacy_pnp" : "unified");
    result = sfm::runIncrementalSfm(input, config);
  }
  std::printf("[align-bench] sfm success=%d reason=%s registered=%zu/%d points=%zu final_ba=%s median_px=%.3f\n",
              result.success ? 1 : 0, result.failure_reason.c_str(), result.cameras.size(), image_count,
              result.points.size(), result.final_ba_reason.c_str(), result.final_median_reprojection_px);
  std::map<std::int32_t, double> focal_by_image;
  for (const sfm::SfmCalibrationGroup& group : result.calibration_state.groups) {
    const sfm::SfmFrameCalibration& c = group.calibration;
    std::printf("[align-bench] final_calibration group=%d f=%.3f cx=%.3f cy=%.3f b1=%.4f b2=%.4f k1=%.6f k2=%.6f "
                "k3=%.6f p1=%.6f p2=%.6f\n",
                group.group_id, c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.p1, c.p2);
    for (const auto& [image, owner] : result.calibration_state.group_by_image) {
      if (owner == group.group_id) focal_by_image[image] = c.f;
    }
  }
  if (!options.pre_final_poses.empty()) {
    writePoses(options.pre_final_poses, photos, pre_final_cameras, pre_final_focal);
  }
  const bool written = writePoses(output, photos, result.cameras, focal_by_image);
  return result.success && written ? 0 : 3;
}

int align(const fs::path& folder, const fs::path& output, const AlignOptions& options) {
  const std::optional<std::uint64_t> device = bench::firstUsableVulkanDevice();
  if (!device) {
    std::fprintf(stderr, "no usable Vulkan device (set HALVESTRA_VK_ALLOW_SOFTWARE_DEVICE=1 for lavapipe)\n");
    return 1;
  }
  const Clock::time_point run_start = Clock::now();
  const std::optional<PhotoSet> set = readPhotoSet(folder);
  if (!set) {
    return 2;
  }
  const MatchedFeatures features = detectAndMatch(set->photos, set->sizes, *device, options.keypoints_per_megapixel);
  if (!options.save_matches.empty()) {
    saveMatches(options.save_matches, features);
  }
  const int status = alignFromMatches(*set, features, output, options);
  std::printf("[align-bench] total_seconds=%.3f\n", std::chrono::duration<double>(Clock::now() - run_start).count());
  return status;
}

int realign(const fs::path& folder, const fs::path& matches, const fs::path& output, const AlignOptions& options) {
  const Clock::time_point run_start = Clock::now();
  const std::optional<PhotoSet> set = readPhotoSet(folder);
  if (!set) {
    return 2;
  }
  MatchedFeatures features;
  {
    StepTimer step("load_matches");
    features = loadMatches(matches, set->photos.size());
  }
  const int status = alignFromMatches(*set, features, output, options);
  std::printf("[align-bench] total_seconds=%.3f\n", std::chrono::duration<double>(Clock::now() - run_start).count());
  return status;
}

// --- downscale -----------------------------------------------------------------------------------------

int downscale(const fs::path& folder, const fs::path& output, int factor) {
  if (factor < 1) {
    std::fprintf(stderr, "bad factor %d\n", factor);
    return 1;
  }
  fs::create_directories(output);
  for (const fs::path& path : listPhotos(folder)) {
    const base::image::Image full = io::readImage(path, {base::image::PixelFormat::Rgb8});
    const std::size_t width = full.width() / static_cast<std::size_t>(factor);
    const std::size_t height = full.height() / static_cast<std::size_t>(factor);
    base::image::Image small(width, height, base::image::PixelFormat::Rgb8);
    const std::size_t f = static_cast<std::size_t>(factor);
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
          std::uint32_t sum = 0;
          for (std::size_t dy = 0; dy < f; ++dy) {
            for (std::size_t dx = 0; dx < f; ++dx) {
              sum += full.data()[((y * f + dy) * full.width() + x * f + dx) * 3 + channel];
            }
          }
          small.data()[(y * width + x) * 3 + channel] = static_cast<std::uint8_t>((sum + f * f / 2) / (f * f));
        }
      }
    }
    io::ImageWriteOptions options;
    if (const std::optional<io::ExifMetadata> exif = io::readExifMetadata(path.string(), false)) {
      io::JpegCameraMetadata metadata;
      if (!exif->make.empty()) metadata.camera_make = exif->make;
      if (!exif->model.empty()) metadata.camera_model = exif->model;
      metadata.focal_length_mm = exif->focal_length_mm;
      metadata.focal_length_35mm_equivalent = exif->focal_length_35mm;
      options.camera_metadata = metadata;
    }
    const io::EncodedImageBytes bytes = io::encodeJpegBytesWithOptions(small, options);
    std::ofstream(output / path.filename(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}

// --- score ---------------------------------------------------------------------------------------------

// Prints "registered=N photos=M centre_median=... centre_max=... rotation_median_deg=... rotation_max_deg=..."
// (centre errors in the surveyed metres) and one line per photo.
int score(const fs::path& cameras_dir, const fs::path& poses_file) {
  using sfm::testing::Pose;
  std::vector<std::string> names;
  std::vector<Pose> truth;
  for (const fs::directory_entry& entry : fs::directory_iterator(cameras_dir)) {
    if (entry.path().extension() == ".camera") {
      names.push_back(entry.path().stem().string());  // "0000.jpg"
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const algorithms::testing::SurveyedCamera camera =
        algorithms::testing::readSurveyedCamera(cameras_dir / (name + ".camera"));
    const std::array<double, 4> q = sfm::testing::quaternionFromRotation(camera.camera_to_world);
    truth.push_back({q[0], q[1], q[2], q[3], camera.centre[0], camera.centre[1], camera.centre[2]});
  }
  std::vector<std::optional<Pose>> estimated(names.size());
  std::ifstream in(poses_file);
  std::string line;
  std::size_t registered = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double w = 0, x = 0, y = 0, z = 0, t[3] = {}, f = 0;
    if (!(fields >> name >> w >> x >> y >> z >> t[0] >> t[1] >> t[2] >> f)) continue;
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) continue;
    // Camera to world: the conjugate quaternion; centre C = -R^T t with R = R(w2c).
    const std::array<double, 9> w2c = sfm::testing::rotationFromQuaternion({w, x, y, z});
    Pose pose{w, -x, -y, -z, 0.0, 0.0, 0.0};
    for (int r = 0; r < 3; ++r) {
      pose[static_cast<std::size_t>(4 + r)] =
          -(w2c[static_cast<std::size_t>(r)] * t[0] + w2c[static_cast<std::size_t>(3 + r)] * t[1] +
            w2c[static_cast<std::size_t>(6 + r)] * t[2]);
    }
    estimated[static_cast<std::size_t>(at - names.begin())] = pose;
    ++registered;
  }
  const sfm::testing::PoseErrors errors = sfm::testing::comparePoses(truth, estimated);
  if (!errors.aligned) {
    std::printf("registered=%zu photos=%zu centre_median=nan centre_max=nan rotation_median_deg=nan "
                "rotation_max_deg=nan\n",
                registered, names.size());
    return 0;
  }
  std::printf("registered=%zu photos=%zu centre_median=%.4f centre_max=%.4f rotation_median_deg=%.4f "
              "rotation_max_deg=%.4f\n",
              registered, names.size(), errors.centre_median, errors.centre_max, errors.rotation_median_deg,
              errors.rotation_max_deg);
  // Per photo also the rotation error as a rotation vector in the surveyed camera's frame (x right, y
  // down, z forward, degrees): a principal point off by (dx, dy) pixels shows as about (dy, -dx) / f
  // radians on every photo.
  for (std::size_t i = 0; i < errors.images.size(); ++i) {
    const std::size_t image = errors.images[i];
    const Pose aligned = errors.alignment.applyToPose(*estimated[image]);
    const std::array<double, 9> a = sfm::testing::rotationFromQuaternion({aligned[0], aligned[1], aligned[2], aligned[3]});
    const std::array<double, 9> t =
        sfm::testing::rotationFromQuaternion({truth[image][0], truth[image][1], truth[image][2], truth[image][3]});
    double r[9];  // R_t^T R_a, both camera to world, row-major
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) {
        r[row * 3 + col] = 0.0;
        for (int k = 0; k < 3; ++k) {
          r[row * 3 + col] += t[static_cast<std::size_t>(k * 3 + row)] * a[static_cast<std::size_t>(k * 3 + col)];
        }
      }
    }
    const double angle = std::acos(std::clamp((r[0] + r[4] + r[8] - 1.0) / 2.0, -1.0, 1.0));
    const double s = angle > 1e-12 ? angle / (2.0 * std::sin(angle)) : 0.5;
    const double degrees = 180.0 / M_PI;
    std::printf("  %s centre_error=%.4f rotation_error_deg=%.4f camera_axes_deg=%.4f,%.4f,%.4f\n", names[image].c_str(),
                errors.centre_errors[i], errors.rotation_errors_deg[i], (r[7] - r[5]) * s * degrees,
                (r[2] - r[6]) * s * degrees, (r[3] - r[1]) * s * degrees);
  }
  return 0;
}

}  // namespace

// The optional THREADS and the options after the positional arguments; false on a bad argument.
bool parseAlignOptions(int argc, char** argv, int first, AlignOptions& options) {
  int i = first;
  if (i < argc && argv[i][0] != '-') {
    options.threads = std::max(1, std::atoi(argv[i++]));
  }
  for (; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--save-matches") {
      options.save_matches = value;
    } else if (name == "--solver-threads") {
      options.solver_threads = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--final-intrinsics") {
      options.final_intrinsics = value;
    } else if (name == "--pre-final-poses") {
      options.pre_final_poses = value;
    } else if (name == "--staged-ba-pass-through") {
      options.staged_ba_pass_through = std::atoi(value.c_str()) != 0 ? 1 : 0;
    } else if (name == "--ba-iterations") {
      options.ba_iterations = std::max(1, std::atoi(value.c_str()));
    } else if (name == "--insertion") {
      if (value != "unified" && value != "legacy_pnp") return false;
      options.legacy_pnp_insertion = value == "legacy_pnp";
    } else if (name == "--keypoints-per-megapixel") {
      options.keypoints_per_megapixel = std::max(1, std::atoi(value.c_str()));
    } else {
      return false;
    }
  }
  return true;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    AlignOptions options;
    if (mode == "align" && argc >= 4 && parseAlignOptions(argc, argv, 4, options)) {
      return align(argv[2], argv[3], options);
    }
    if (mode == "realign" && argc >= 5 && parseAlignOptions(argc, argv, 5, options)) {
      return realign(argv[2], argv[3], argv[4], options);
    }
    if (mode == "downscale" && argc == 5) {
      return downscale(argv[2], argv[3], std::atoi(argv[4]));
    }
    if (mode == "score" && argc == 4) {
      return score(argv[2], argv[3]);
    }
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "[align-bench] failed step=%s: %s\n", current_step.c_str(), error.what());
    return 2;
  }
  std::fprintf(stderr,
               "usage: %s align IMAGE_DIR POSES_OUT [THREADS] [OPTION...] | realign IMAGE_DIR MATCHES_FILE POSES_OUT "
               "[THREADS] [OPTION...] | downscale IMAGE_DIR OUT_DIR FACTOR | score CAMERAS_DIR POSES_FILE\n",
               argv[0]);
  return 1;
}
