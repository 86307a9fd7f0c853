#include "project/project_format/colmap_model.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace halvestra::format {

namespace {

bool allFinite(const auto& values) {
  for (const double value : values) {
    if (!std::isfinite(value)) {
      return false;
    }
  }
  return true;
}

bool isCameraWellFormed(const ColmapCamera& camera) {
  const auto model = findColmapCameraModelByName(camera.modelName);
  return camera.cameraId != 0 && model && camera.width != 0 && camera.height != 0 &&
         camera.params.size() == model->parameterCount;
}

bool isImageWellFormed(const ColmapImage& image) {
  if (!allFinite(image.qvec) || !allFinite(image.tvec) || image.imageId == 0 || image.name.empty() ||
      image.name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return false;
  }
  const auto& q = image.qvec;
  return q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] > 0.0;
}

bool isPointWellFormed(const ColmapPoint3D& point) {
  return allFinite(point.xyz) && point.point3DId != kColmapInvalidPoint3DId && std::isfinite(point.error) &&
         point.error >= 0.0;
}

}  // namespace

std::optional<ColmapCameraModelInfo> findColmapCameraModelById(std::int32_t modelId) {
  for (const ColmapCameraModelInfo& model : kColmapCameraModels) {
    if (model.modelId == modelId) {
      return model;
    }
  }
  return std::nullopt;
}

std::optional<ColmapCameraModelInfo> findColmapCameraModelByName(std::string_view name) {
  for (const ColmapCameraModelInfo& model : kColmapCameraModels) {
    if (model.name == name) {
      return model;
    }
  }
  return std::nullopt;
}

void throwColmapModelError(const std::filesystem::path& path, std::string_view detail) {
  std::string message = "COLMAP model '";
  message += path.string();
  message += "': ";
  message += detail;
  throw std::runtime_error(message);
}

void validateColmapModel(const ColmapModel& model, const std::filesystem::path& path) {
  const auto fail = [&](std::string_view detail) { throwColmapModelError(path, detail); };

  std::unordered_set<std::uint32_t> cameraIds;
  cameraIds.reserve(model.cameras.size());
  for (const ColmapCamera& camera : model.cameras) {
    const bool wellFormed = isCameraWellFormed(camera);
    if (!cameraIds.insert(camera.cameraId).second || !wellFormed) {
      fail("invalid or duplicate camera record " + std::to_string(camera.cameraId));
    }
    if (!allFinite(camera.params)) {
      fail("non-finite camera parameter");
    }
  }

  // Image id to list position, and where each image's observations start in `claimedBy`: the point id
  // whose track lists the observation, kColmapInvalidPoint3DId while none does (a point with that id is
  // refused before its track is looked at, so the value cannot be a real claim).
  std::unordered_map<std::uint32_t, std::size_t> imageIndex;
  imageIndex.reserve(model.images.size());
  std::vector<std::size_t> firstObservation(model.images.size());
  std::size_t observationCount = 0;
  for (std::size_t i = 0; i < model.images.size(); ++i) {
    const ColmapImage& image = model.images[i];
    const bool wellFormed = isImageWellFormed(image);
    if (!imageIndex.emplace(image.imageId, i).second || !wellFormed || !cameraIds.contains(image.cameraId)) {
      fail("invalid, duplicate, or camera-less image record " + std::to_string(image.imageId));
    }
    for (const ColmapPoint2D& observation : image.points2D) {
      if (!std::isfinite(observation.x) || !std::isfinite(observation.y)) {
        fail("invalid point2D in image " + std::to_string(image.imageId));
      }
    }
    firstObservation[i] = observationCount;
    observationCount += image.points2D.size();
  }
  std::vector<std::uint64_t> claimedBy(observationCount, kColmapInvalidPoint3DId);

  // A track may name one image more than once, at different observations: COLMAP's mapper merges
  // tracks that way (75 of the 3360 points of its fountain-p11 model do). Each observation still
  // belongs to one track at most.
  std::unordered_set<std::uint64_t> pointIds;
  pointIds.reserve(model.points3D.size());
  for (const ColmapPoint3D& point : model.points3D) {
    const bool wellFormed = isPointWellFormed(point);
    if (!pointIds.insert(point.point3DId).second || !wellFormed) {
      fail("invalid or duplicate point3D record");
    }
    for (const ColmapTrackElement& element : point.track) {
      const auto found = imageIndex.find(element.imageId);
      if (found == imageIndex.end() || element.point2DIdx >= model.images[found->second].points2D.size()) {
        fail("point3D track references an invalid image/point2D index");
      }
      const std::size_t image = found->second;
      std::uint64_t& claim = claimedBy[firstObservation[image] + element.point2DIdx];
      if (claim != kColmapInvalidPoint3DId) {
        fail("multiple point3D tracks reference one point2D");
      }
      claim = point.point3DId;
      if (model.images[image].points2D[element.point2DIdx].point3DId != point.point3DId) {
        fail("point3D track disagrees with its point2D reference");
      }
    }
  }

  for (std::size_t i = 0; i < model.images.size(); ++i) {
    const std::vector<ColmapPoint2D>& observations = model.images[i].points2D;
    const std::uint64_t* claims = claimedBy.data() + firstObservation[i];
    for (std::size_t k = 0; k < observations.size(); ++k) {
      const std::uint64_t id = observations[k].point3DId;
      // A claim by this very id means the point exists and the index is in track range: only a failing
      // link needs the checks in their order.
      if (id == kColmapInvalidPoint3DId || claims[k] == id) {
        continue;
      }
      if (!pointIds.contains(id)) {
        fail("point2D references a missing point3D id");
      }
      if (k > std::numeric_limits<std::uint32_t>::max()) {
        fail("linked point2D index exceeds COLMAP track range");
      }
      fail("point2D reference is absent from its point3D track");
    }
  }
}

}  // namespace halvestra::format
