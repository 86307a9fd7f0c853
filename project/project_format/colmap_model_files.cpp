#include "project/project_format/colmap_model_files.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "project/project_format/colmap_binary_io.h"
#include "project/project_format/colmap_text_io.h"
#include "project/project_format/interchange_text.h"
#include "project/project_format/manifest_text.h"
#include "project/project_format/staged_model_directory.h"
#include "project/project_fs/synced_file_writer.h"

namespace halvestra::format {

namespace {

constexpr std::array<const char*, 3> kBinaryNames{"cameras.bin", "images.bin", "points3D.bin"};
constexpr std::array<const char*, 3> kTextNames{"cameras.txt", "images.txt", "points3D.txt"};

// How many of the three files are present.
int presentCount(const std::filesystem::path& directory, const std::array<const char*, 3>& names) {
  int present = 0;
  for (const char* name : names) {
    present += fs::isRegularFile(directory / name) ? 1 : 0;
  }
  return present;
}

// The three output files of one form, all opened before anything is written.
using ModelOutputFiles = std::array<fs::SyncedFileWriter, 3>;

std::optional<ModelOutputFiles> createModelFiles(const std::filesystem::path& directory,
                                                 const std::array<const char*, 3>& names) {
  auto cameras = fs::SyncedFileWriter::create(directory / names[0]);
  auto images = fs::SyncedFileWriter::create(directory / names[1]);
  auto points = fs::SyncedFileWriter::create(directory / names[2]);
  if (!cameras || !images || !points) {
    return std::nullopt;
  }
  return ModelOutputFiles{std::move(*cameras), std::move(*images), std::move(*points)};
}

bool allGood(const ModelOutputFiles& files) {
  return std::all_of(files.begin(), files.end(), [](const fs::SyncedFileWriter& file) { return file.good(); });
}

// Flushes, syncs and closes all three; a failure of any is a failure of the model.
void finishModelFiles(ModelOutputFiles& files, const std::filesystem::path& directory) {
  bool closed = true;
  for (fs::SyncedFileWriter& file : files) {
    closed = !file.finish() && closed;
  }
  if (!closed) {
    throwColmapModelError(directory, "failed while closing output files");
  }
}

template <std::size_t N>
void writeDoubles(fs::SyncedFileWriter& file, const std::array<double, N>& values) {
  for (const double value : values) {
    writeColmapBinaryField(file, value);
  }
}

// Appends one space and the value.
void appendUnsignedField(std::string& line, std::uint64_t value) {
  line += ' ';
  line += manifestInteger(value);
}
void appendRealField(std::string& line, double value) {
  line += ' ';
  line += manifestReal(value);
}
void appendPoint3DId(std::string& line, std::uint64_t id) {
  if (id == kColmapInvalidPoint3DId) {
    line += "-1";
  } else {
    line += manifestInteger(id);
  }
}

}  // namespace

void throwColmapBinaryPayloadWriteError() { throw std::runtime_error("failed to write COLMAP binary payload"); }

ColmapModel readColmapModel(const std::filesystem::path& directory) {
  const int binary = presentCount(directory, kBinaryNames);
  const int text = presentCount(directory, kTextNames);
  if ((binary != 0 && binary != 3) || (text != 0 && text != 3)) {
    throwColmapModelError(directory, "incomplete cameras/images/points3D file trio");
  }
  ColmapModel model;
  if (binary == 3) {
    model.storageFormat = ColmapStorageFormat::Binary;
    model.cameras = readColmapCamerasBinary(directory / kBinaryNames[0]);
    model.images = readColmapImagesBinary(directory / kBinaryNames[1]);
    model.points3D = readColmapPoints3DBinary(directory / kBinaryNames[2]);
  } else if (text == 3) {
    model.storageFormat = ColmapStorageFormat::Text;
    model.cameras = readColmapCamerasText(directory / kTextNames[0]);
    model.images = readColmapImagesText(directory / kTextNames[1]);
    model.points3D = readColmapPoints3DText(directory / kTextNames[2]);
  } else {
    throwColmapModelError(directory, "no complete standard sparse-model trio found");
  }
  validateColmapModel(model, directory);
  return model;
}

void publishColmapModel(const std::filesystem::path& destination, const ColmapModel& model,
                        ColmapStorageFormat format) {
  validateColmapModel(model, destination);
  if (format != ColmapStorageFormat::Text && format != ColmapStorageFormat::Binary) {
    throwColmapModelError(destination, "invalid COLMAP storage format");
  }
  StagedModelDirectory staged(destination, throwColmapModelError);
  if (format == ColmapStorageFormat::Binary) {
    writeColmapModelBinary(staged.path(), model);
  } else {
    writeColmapModelText(staged.path(), model);
  }
  staged.publish();
}

void writeColmapModelBinary(const std::filesystem::path& directory, const ColmapModel& model) {
  auto opened = createModelFiles(directory, kBinaryNames);
  if (!opened) {
    throwColmapModelError(directory, "cannot create binary model files");
  }
  ModelOutputFiles& files = *opened;

  fs::SyncedFileWriter& cameras = files[0];
  writeColmapBinaryField(cameras, static_cast<std::uint64_t>(model.cameras.size()));
  for (const ColmapCamera& camera : model.cameras) {
    const auto cameraModel = findColmapCameraModelByName(camera.modelName);
    if (!cameraModel) {
      throwColmapModelError(directory, "unsupported camera model during write");
    }
    writeColmapBinaryField(cameras, camera.cameraId);
    writeColmapBinaryField(cameras, cameraModel->modelId);
    writeColmapBinaryField(cameras, camera.width);
    writeColmapBinaryField(cameras, camera.height);
    for (const double param : camera.params) {
      writeColmapBinaryField(cameras, param);
    }
  }

  fs::SyncedFileWriter& images = files[1];
  writeColmapBinaryField(images, static_cast<std::uint64_t>(model.images.size()));
  for (const ColmapImage& image : model.images) {
    writeColmapBinaryField(images, image.imageId);
    writeDoubles(images, image.qvec);
    writeDoubles(images, image.tvec);
    writeColmapBinaryField(images, image.cameraId);
    images.write(image.name.data(), image.name.size());
    images.write("", 1);
    writeColmapBinaryField(images, static_cast<std::uint64_t>(image.points2D.size()));
    for (const ColmapPoint2D& observation : image.points2D) {
      writeColmapBinaryField(images, observation.x);
      writeColmapBinaryField(images, observation.y);
      writeColmapBinaryField(images, observation.point3DId);
    }
  }

  fs::SyncedFileWriter& points = files[2];
  writeColmapBinaryField(points, static_cast<std::uint64_t>(model.points3D.size()));
  for (const ColmapPoint3D& point : model.points3D) {
    writeColmapBinaryField(points, point.point3DId);
    writeDoubles(points, point.xyz);
    for (const std::uint8_t channel : point.rgb) {
      writeColmapBinaryField(points, channel);
    }
    writeColmapBinaryField(points, point.error);
    writeColmapBinaryField(points, static_cast<std::uint64_t>(point.track.size()));
    for (const ColmapTrackElement& element : point.track) {
      writeColmapBinaryField(points, element.imageId);
      writeColmapBinaryField(points, element.point2DIdx);
    }
  }

  if (!allGood(files)) {
    throwColmapModelError(directory, "failed while writing binary model");
  }
  finishModelFiles(files, directory);
}

void writeColmapModelText(const std::filesystem::path& directory, const ColmapModel& model) {
  auto opened = createModelFiles(directory, kTextNames);
  if (!opened) {
    throwColmapModelError(directory, "cannot create text model files");
  }
  ModelOutputFiles& files = *opened;
  std::string line;

  fs::SyncedFileWriter& cameras = files[0];
  line = "# Camera list with one line of data per camera:\n#   CAMERA_ID, MODEL, WIDTH, HEIGHT, PARAMS[]\n"
         "# Number of cameras: ";
  line += manifestInteger(model.cameras.size());
  line += '\n';
  cameras.write(line);
  for (const ColmapCamera& camera : model.cameras) {
    line.clear();
    line += manifestInteger(camera.cameraId);
    line += ' ';
    line += camera.modelName;
    appendUnsignedField(line, camera.width);
    appendUnsignedField(line, camera.height);
    for (const double param : camera.params) {
      appendRealField(line, param);
    }
    line += '\n';
    cameras.write(line);
  }

  fs::SyncedFileWriter& images = files[1];
  line = "# Image list with two lines of data per image:\n"
         "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
         "#   POINTS2D[] as (X, Y, POINT3D_ID)\n"
         "# Number of images: ";
  line += manifestInteger(model.images.size());
  line += '\n';
  images.write(line);
  for (const ColmapImage& image : model.images) {
    if (std::any_of(image.name.begin(), image.name.end(), isClassicSpace)) {
      throwColmapModelError(directory, "COLMAP text image names cannot contain whitespace; use binary output");
    }
    line.clear();
    line += manifestInteger(image.imageId);
    for (const double value : image.qvec) {
      appendRealField(line, value);
    }
    for (const double value : image.tvec) {
      appendRealField(line, value);
    }
    appendUnsignedField(line, image.cameraId);
    line += ' ';
    line += image.name;
    line += '\n';
    for (std::size_t i = 0; i < image.points2D.size(); ++i) {
      const ColmapPoint2D& observation = image.points2D[i];
      if (i != 0) {
        line += ' ';
      }
      line += manifestReal(observation.x);
      appendRealField(line, observation.y);
      line += ' ';
      appendPoint3DId(line, observation.point3DId);
    }
    line += '\n';
    images.write(line);
  }

  fs::SyncedFileWriter& points = files[2];
  line = "# 3D point list with one line of data per point:\n"
         "#   POINT3D_ID, X, Y, Z, R, G, B, ERROR, TRACK[]\n"
         "# Number of points: ";
  line += manifestInteger(model.points3D.size());
  line += '\n';
  points.write(line);
  for (const ColmapPoint3D& point : model.points3D) {
    line.clear();
    line += manifestInteger(point.point3DId);
    for (const double value : point.xyz) {
      appendRealField(line, value);
    }
    for (const std::uint8_t channel : point.rgb) {
      appendUnsignedField(line, std::uint64_t{channel});
    }
    appendRealField(line, point.error);
    for (const ColmapTrackElement& element : point.track) {
      appendUnsignedField(line, std::uint64_t{element.imageId});
      appendUnsignedField(line, std::uint64_t{element.point2DIdx});
    }
    line += '\n';
    points.write(line);
  }

  if (!allGood(files)) {
    throwColmapModelError(directory, "failed while writing text model");
  }
  finishModelFiles(files, directory);
}

}  // namespace halvestra::format
