#include "project/project_format/bundler_model.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "project/project_format/interchange_text.h"
#include "project/project_format/manifest_text.h"
#include "project/project_format/staged_model_directory.h"
#include "project/project_fs/regular_file_reader.h"
#include "project/project_fs/synced_file_writer.h"

namespace halvestra::format {

namespace {

constexpr std::string_view kBundleHeader = "# Bundle file v0.3";

// The white-space separated tokens of a file after its first line.
class FileTokens {
 public:
  FileTokens(fs::RegularFileReader& file, const std::filesystem::path& path) : file_(file), path_(path) {}

  // The next token; no value at the end of the file. A read error is an error of its own, so that a
  // failing device never passes for a file that ends early or cleanly.
  std::optional<std::string_view> next() {
    token_.clear();
    char c = 0;
    while (file_.read(&c, 1)) {
      if (!isClassicSpace(c)) {
        token_ += c;
        while (file_.read(&c, 1) && !isClassicSpace(c)) {
          token_ += c;
        }
        break;
      }
    }
    if (file_.bad()) {
      throwBundlerModelError(path_, "failed while reading bundle file");
    }
    if (token_.empty()) {
      return std::nullopt;
    }
    return std::string_view(token_);
  }

  std::optional<double> real() {
    const auto token = next();
    return token ? parseRealToken(*token) : std::nullopt;
  }
  template <std::unsigned_integral T>
  std::optional<T> unsignedNumber() {
    const auto token = next();
    return token ? parseUnsignedToken<T>(*token) : std::nullopt;
  }

 private:
  fs::RegularFileReader& file_;
  const std::filesystem::path& path_;
  std::string token_;
};

fs::RegularFileReader openInput(const std::filesystem::path& path, std::string_view failure) {
  auto file = fs::RegularFileReader::open(path);
  if (!file) {
    throwBundlerModelError(path, failure);
  }
  return std::move(*file);
}

template <std::size_t N>
bool readReals(FileTokens& tokens, std::array<double, N>& values) {
  for (double& value : values) {
    const auto parsed = tokens.real();
    if (!parsed) {
      return false;
    }
    value = *parsed;
  }
  return true;
}

void readCameras(FileTokens& tokens, const std::filesystem::path& path, std::uint64_t count,
                 std::vector<BundlerCamera>& cameras) {
  cameras.reserve(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    BundlerCamera& camera = cameras.emplace_back();
    std::array<double, 3> calibration{};
    if (!readReals(tokens, calibration)) {
      throwBundlerModelError(path, "truncated camera calibration at index " + std::to_string(j));
    }
    camera.focal = calibration[0];
    camera.k1 = calibration[1];
    camera.k2 = calibration[2];
    if (!readReals(tokens, camera.rotation)) {
      throwBundlerModelError(path, "truncated camera rotation");
    }
    if (!readReals(tokens, camera.translation)) {
      throwBundlerModelError(path, "truncated camera translation");
    }
  }
}

void readPoints(FileTokens& tokens, const std::filesystem::path& path, std::uint64_t count, std::uint64_t fileSize,
                const fs::RegularFileReader& file, std::vector<BundlerPoint>& points) {
  constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();
  points.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    BundlerPoint& point = points.emplace_back();
    bool valid = readReals(tokens, point.position);
    for (std::uint8_t& channel : point.color) {
      const auto value = valid ? tokens.unsignedNumber<std::uint32_t>() : std::nullopt;
      valid = value.has_value() && *value <= 255U;
      channel = static_cast<std::uint8_t>(value.value_or(0U));
    }
    const auto viewCount = valid ? tokens.unsignedNumber<std::uint64_t>() : std::nullopt;
    if (!valid || !viewCount || *viewCount > fileSize / 7) {
      throwBundlerModelError(path, "invalid point record at index " + std::to_string(i));
    }
    // Every view takes at least 7 bytes, so the rest of the file bounds what is reserved.
    point.views.reserve(std::min(*viewCount, file.remaining() / 7));
    for (std::uint64_t v = 0; v < *viewCount; ++v) {
      const auto cameraIndex = tokens.unsignedNumber<std::uint64_t>();
      const auto keyIndex = cameraIndex ? tokens.unsignedNumber<std::uint64_t>() : std::nullopt;
      const auto x = keyIndex ? tokens.real() : std::nullopt;
      const auto y = x ? tokens.real() : std::nullopt;
      if (!y || *cameraIndex > kMaxIndex || *keyIndex > kMaxIndex) {
        throwBundlerModelError(path, "invalid point view record");
      }
      point.views.push_back(
          {static_cast<std::uint32_t>(*cameraIndex), static_cast<std::uint32_t>(*keyIndex), *x, *y});
    }
  }
}

std::vector<std::string> readImageList(fs::RegularFileReader& list, const std::filesystem::path& listPath) {
  std::vector<std::string> names;
  std::string line;
  while (list.readLine(line)) {
    const std::string_view trimmed = trimBundlerWhitespace(line);
    if (trimmed.empty() || trimmed.front() == '#') {
      continue;
    }
    const auto name = TextTokens(trimmed).next();
    if (!name) {
      throwBundlerModelError(listPath, "invalid list.txt row");
    }
    names.emplace_back(*name);
  }
  if (list.bad()) {
    throwBundlerModelError(listPath, "failed while reading list.txt");
  }
  return names;
}

// Appends the values separated by single spaces, then a line feed.
void appendRealLine(std::string& text, std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) {
      text += ' ';
    }
    text += manifestReal(values[i]);
  }
  text += '\n';
}

}  // namespace

void throwBundlerModelError(const std::filesystem::path& path, std::string_view detail) {
  std::string message = "Bundler model '";
  message += path.string();
  message += "': ";
  message += detail;
  throw std::runtime_error(message);
}

std::string_view trimBundlerWhitespace(std::string_view text) {
  return trimLineBlanks(text);
}

bool isBundlerCameraFinite(const BundlerCamera& camera) {
  const auto finite = [](double value) { return std::isfinite(value); };
  return finite(camera.focal) && finite(camera.k1) && finite(camera.k2) &&
         std::all_of(camera.rotation.begin(), camera.rotation.end(), finite) &&
         std::all_of(camera.translation.begin(), camera.translation.end(), finite);
}

bool isRigidRotation(const std::array<double, 9>& r) {
  constexpr double kTolerance = 0.001;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      const double dot = r[3 * a] * r[3 * b] + r[3 * a + 1] * r[3 * b + 1] + r[3 * a + 2] * r[3 * b + 2];
      if (!(std::abs(dot - (a == b ? 1.0 : 0.0)) <= kTolerance)) {
        return false;
      }
    }
  }
  const double determinant = r[0] * (r[4] * r[8] - r[5] * r[7]) - r[1] * (r[3] * r[8] - r[6] * r[5]) +
                             r[2] * (r[3] * r[7] - r[6] * r[4]);
  return std::abs(determinant - 1.0) <= kTolerance;
}

std::filesystem::path findBundlerFile(const std::filesystem::path& directory) {
  const std::filesystem::path cameras = directory / "cameras.out";
  const std::filesystem::path bundle = directory / "bundle.out";
  const bool hasCameras = fs::isRegularFile(cameras);
  const bool hasBundle = fs::isRegularFile(bundle);
  if (hasCameras && hasBundle) {
    throwBundlerModelError(directory, "both cameras.out and bundle.out are present");
  }
  if (!hasCameras && !hasBundle) {
    throwBundlerModelError(directory, "neither cameras.out nor bundle.out is present");
  }
  return hasCameras ? cameras : bundle;
}

BundlerModel readBundlerModel(const std::filesystem::path& directory) {
  const std::filesystem::path bundlePath = findBundlerFile(directory);
  const std::filesystem::path listPath = directory / "list.txt";
  fs::RegularFileReader bundle = openInput(bundlePath, "cannot open bundle file");
  fs::RegularFileReader list = openInput(listPath, "cannot open companion list.txt");

  std::string header;
  if (!bundle.readLine(header) || trimBundlerWhitespace(header) != kBundleHeader) {
    if (bundle.bad()) {
      throwBundlerModelError(bundlePath, "failed while reading bundle file");
    }
    throwBundlerModelError(bundlePath, "expected '# Bundle file v0.3' header");
  }
  FileTokens tokens(bundle, bundlePath);
  const auto cameraCount = tokens.unsignedNumber<std::uint64_t>();
  const auto pointCount = cameraCount ? tokens.unsignedNumber<std::uint64_t>() : std::nullopt;
  if (!pointCount || *cameraCount > std::numeric_limits<std::uint32_t>::max()) {
    throwBundlerModelError(bundlePath, "invalid or unsupported camera/point count");
  }
  const std::uint64_t fileSize = bundle.size();
  if (*cameraCount > fileSize / 16 || *pointCount > fileSize / 8) {
    throwBundlerModelError(bundlePath, "camera/point count exceeds the bundle payload capacity");
  }

  BundlerModel model;
  readCameras(tokens, bundlePath, *cameraCount, model.cameras);
  readPoints(tokens, bundlePath, *pointCount, fileSize, bundle, model.points);
  if (tokens.next()) {
    throwBundlerModelError(bundlePath, "unexpected trailing bundle data");
  }
  model.imageNames = readImageList(list, listPath);
  validateBundlerModel(model, directory);
  return model;
}

void validateBundlerModel(const BundlerModel& model, const std::filesystem::path& path) {
  if (model.cameras.size() != model.imageNames.size()) {
    throwBundlerModelError(path, "camera count does not match list.txt image count");
  }
  std::unordered_set<std::string_view> names;
  names.reserve(model.imageNames.size());
  for (const std::string& name : model.imageNames) {
    if (name.empty() || std::any_of(name.begin(), name.end(), isClassicSpace) || !names.insert(name).second) {
      throwBundlerModelError(path, "list.txt image names must be non-empty, unique, and whitespace-free");
    }
  }
  for (std::size_t i = 0; i < model.cameras.size(); ++i) {
    const BundlerCamera& camera = model.cameras[i];
    if (!isBundlerCameraFinite(camera) || camera.focal < 0.0) {
      throwBundlerModelError(path, "camera " + std::to_string(i) + " has invalid calibration or pose values");
    }
    if (camera.focal > 0.0 && !isRigidRotation(camera.rotation)) {
      throwBundlerModelError(path, "camera " + std::to_string(i) + " has a non-rigid rotation matrix");
    }
  }
  // The last point (position + 1) that used each camera, and every (camera, key) pair seen.
  std::vector<std::size_t> lastPointOf(model.cameras.size(), 0);
  std::unordered_set<std::uint64_t> cameraKeys;
  for (std::size_t p = 0; p < model.points.size(); ++p) {
    const BundlerPoint& point = model.points[p];
    if (!std::all_of(point.position.begin(), point.position.end(), [](double v) { return std::isfinite(v); })) {
      throwBundlerModelError(path, "point has non-finite coordinates");
    }
    for (const BundlerView& view : point.views) {
      const std::uint64_t cameraKey = (static_cast<std::uint64_t>(view.cameraIndex) << 32U) | view.keyIndex;
      if (view.cameraIndex >= model.cameras.size() || !(model.cameras[view.cameraIndex].focal > 0.0) ||
          !std::isfinite(view.x) || !std::isfinite(view.y) || lastPointOf[view.cameraIndex] == p + 1 ||
          !cameraKeys.insert(cameraKey).second) {
        throwBundlerModelError(path, "point view has an invalid or duplicate camera reference");
      }
      lastPointOf[view.cameraIndex] = p + 1;
    }
  }
}

void writeBundlerModel(const std::filesystem::path& destination, const BundlerModel& model) {
  validateBundlerModel(model, destination);
  StagedModelDirectory staged(destination, throwBundlerModelError);
  auto bundle = fs::SyncedFileWriter::create(staged.path() / "bundle.out");
  auto list = fs::SyncedFileWriter::create(staged.path() / "list.txt");
  if (!bundle || !list) {
    throwBundlerModelError(staged.path(), "cannot create output files");
  }

  std::string text(kBundleHeader);
  text += '\n';
  text += manifestInteger(model.cameras.size());
  text += ' ';
  text += manifestInteger(model.points.size());
  text += '\n';
  bundle->write(text);
  for (const BundlerCamera& camera : model.cameras) {
    text.clear();
    appendRealLine(text, std::array{camera.focal, camera.k1, camera.k2});
    for (std::size_t row = 0; row < 3; ++row) {
      appendRealLine(text, std::span(camera.rotation).subspan(3 * row, 3));
    }
    appendRealLine(text, camera.translation);
    bundle->write(text);
  }
  for (const BundlerPoint& point : model.points) {
    text.clear();
    appendRealLine(text, point.position);
    for (std::size_t c = 0; c < 3; ++c) {
      if (c != 0) {
        text += ' ';
      }
      text += manifestInteger(point.color[c]);
    }
    text += '\n';
    text += manifestInteger(point.views.size());
    for (const BundlerView& view : point.views) {
      text += ' ';
      text += manifestInteger(view.cameraIndex);
      text += ' ';
      text += manifestInteger(view.keyIndex);
      text += ' ';
      text += manifestReal(view.x);
      text += ' ';
      text += manifestReal(view.y);
    }
    text += '\n';
    bundle->write(text);
  }
  for (const std::string& name : model.imageNames) {
    list->write(name);
    list->write("\n", 1);
  }

  if (!bundle->good() || !list->good()) {
    throwBundlerModelError(staged.path(), "failed while writing output files");
  }
  const bool bundleClosed = !bundle->finish();
  const bool listClosed = !list->finish();
  if (!bundleClosed || !listClosed) {
    throwBundlerModelError(staged.path(), "failed while closing output files");
  }
  staged.publish();
}

}  // namespace halvestra::format
