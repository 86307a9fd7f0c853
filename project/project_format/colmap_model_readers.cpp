// The COLMAP readers of both forms (colmap_binary_io.h, colmap_text_io.h).
#include <algorithm>

#include "project/project_format/colmap_binary_io.h"
#include "project/project_format/colmap_text_io.h"
#include "project/project_format/interchange_text.h"

namespace halvestra::format {

namespace {

// Opens a member file of a model: a regular file only, so that a FIFO under its name cannot block.
fs::RegularFileReader openModelFile(const std::filesystem::path& path, std::string_view fileName) {
  auto file = fs::RegularFileReader::open(path);
  if (!file) {
    throwColmapModelError(path, std::string("cannot open ").append(fileName));
  }
  return std::move(*file);
}

// Reads the count of a list and bounds it by the bytes left.
std::uint64_t readCount(fs::RegularFileReader& file, const std::filesystem::path& path, std::string_view label,
                        std::uint64_t minimumRecordBytes) {
  const auto count = readColmapBinaryField<std::uint64_t>(file, path, label);
  return checkColmapRecordCapacity(file, count, minimumRecordBytes, path, label);
}

template <std::size_t N>
void readDoubles(fs::RegularFileReader& file, const std::filesystem::path& path, std::string_view label,
                 std::array<double, N>& values) {
  for (double& value : values) {
    value = readColmapBinaryField<double>(file, path, label);
  }
}

// Reads a binary list file: its count, bounded by the bytes left, then that many records through
// readRecord(file, record), then the end.
template <class Record, class ReadRecord>
std::vector<Record> readBinaryList(const std::filesystem::path& path, std::string_view fileName,
                                   std::string_view countLabel, std::uint64_t minimumRecordBytes,
                                   const ReadRecord& readRecord) {
  fs::RegularFileReader file = openModelFile(path, fileName);
  const std::uint64_t count = readCount(file, path, countLabel, minimumRecordBytes);
  std::vector<Record> records;
  records.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    readRecord(file, records.emplace_back());
  }
  expectColmapPayloadEnd(file, path);
  return records;
}

// A read error must not pass for the end of the file: the list read so far would look complete.
void expectNoReadError(const fs::RegularFileReader& file, const std::filesystem::path& path) {
  if (file.bad()) {
    throwColmapModelError(path, "failed while reading text file");
  }
}

// The fields of one row, taken in order; an absent or malformed field is no value.
class RowFields {
 public:
  explicit RowFields(std::string_view row) : tokens_(row) {}

  template <std::unsigned_integral T>
  std::optional<T> unsignedField() {
    const auto token = tokens_.next();
    return token ? parseUnsignedToken<T>(*token) : std::nullopt;
  }
  std::optional<double> realField() {
    const auto token = tokens_.next();
    return token ? parseRealToken(*token) : std::nullopt;
  }
  std::optional<std::string_view> word() { return tokens_.next(); }
  std::string_view rest() const { return tokens_.rest(); }
  bool exhausted() { return tokens_.exhausted(); }

 private:
  TextTokens tokens_;
};

// Parses a present token as a real into `value`.
bool readReal(std::optional<std::string_view> token, double& value) {
  const auto parsed = token ? parseRealToken(*token) : std::nullopt;
  value = parsed.value_or(0.0);
  return parsed.has_value();
}

}  // namespace

// Binary form.

std::uint64_t checkColmapRecordCapacity(const fs::RegularFileReader& file, std::uint64_t count,
                                        std::uint64_t minimumRecordBytes, const std::filesystem::path& path,
                                        std::string_view label) {
  if (minimumRecordBytes != 0 && file.remaining() / minimumRecordBytes >= count) {
    return count;
  }
  throwColmapModelError(path, std::string(label).append(" exceeds the remaining binary payload capacity"));
}

std::string readColmapBinaryName(fs::RegularFileReader& file, const std::filesystem::path& path) {
  std::string name;
  name.reserve(64);
  for (std::size_t i = 0; i < kColmapMaxBinaryNameBytes; ++i) {
    char byte = 0;
    if (!file.read(&byte, 1)) {
      throwColmapModelError(path, "truncated binary image name");
    }
    if (byte == '\0') {
      return name;
    }
    name.push_back(byte);
  }
  throwColmapModelError(path, "binary image name exceeds 1 MiB");
}

void expectColmapPayloadEnd(fs::RegularFileReader& file, const std::filesystem::path& path) {
  if (file.peek().has_value()) {
    throwColmapModelError(path, "unexpected trailing binary data");
  }
  if (file.bad()) {
    throwColmapModelError(path, "failed while checking binary payload end");
  }
}

std::vector<ColmapCamera> readColmapCamerasBinary(const std::filesystem::path& path) {
  return readBinaryList<ColmapCamera>(
      path, "cameras.bin", "camera count", kColmapMinCameraRecordBytes,
      [&](fs::RegularFileReader& file, ColmapCamera& camera) {
        camera.cameraId = readColmapBinaryField<std::uint32_t>(file, path, "camera id");
        const auto modelId = readColmapBinaryField<std::int32_t>(file, path, "camera model id");
        const auto model = findColmapCameraModelById(modelId);
        if (!model) {
          throwColmapModelError(path, "unsupported binary camera model id " + std::to_string(modelId));
        }
        camera.modelName = model->name;
        camera.width = readColmapBinaryField<std::uint64_t>(file, path, "camera width");
        camera.height = readColmapBinaryField<std::uint64_t>(file, path, "camera height");
        camera.params.resize(model->parameterCount);
        for (double& param : camera.params) {
          param = readColmapBinaryField<double>(file, path, "camera parameter");
        }
      });
}

std::vector<ColmapImage> readColmapImagesBinary(const std::filesystem::path& path) {
  return readBinaryList<ColmapImage>(
      path, "images.bin", "image count", kColmapMinImageRecordBytes,
      [&](fs::RegularFileReader& file, ColmapImage& image) {
        image.imageId = readColmapBinaryField<std::uint32_t>(file, path, "image id");
        readDoubles(file, path, "image quaternion", image.qvec);
        readDoubles(file, path, "image translation", image.tvec);
        image.cameraId = readColmapBinaryField<std::uint32_t>(file, path, "image camera id");
        image.name = readColmapBinaryName(file, path);
        const std::uint64_t observations = readCount(file, path, "points2D count", kColmapPoint2DRecordBytes);
        image.points2D.reserve(observations);
        for (std::uint64_t k = 0; k < observations; ++k) {
          const double x = readColmapBinaryField<double>(file, path, "point2D x");
          const double y = readColmapBinaryField<double>(file, path, "point2D y");
          image.points2D.push_back({x, y, readColmapBinaryField<std::uint64_t>(file, path, "point2D point3D id")});
        }
      });
}

std::vector<ColmapPoint3D> readColmapPoints3DBinary(const std::filesystem::path& path) {
  return readBinaryList<ColmapPoint3D>(
      path, "points3D.bin", "point3D count", kColmapMinPoint3DRecordBytes,
      [&](fs::RegularFileReader& file, ColmapPoint3D& point) {
        point.point3DId = readColmapBinaryField<std::uint64_t>(file, path, "point3D id");
        readDoubles(file, path, "point3D coordinate", point.xyz);
        for (std::uint8_t& channel : point.rgb) {
          channel = readColmapBinaryField<std::uint8_t>(file, path, "point3D color");
        }
        point.error = readColmapBinaryField<double>(file, path, "point3D error");
        const std::uint64_t length = readCount(file, path, "track count", kColmapTrackElementBytes);
        point.track.reserve(length);
        for (std::uint64_t k = 0; k < length; ++k) {
          const auto imageId = readColmapBinaryField<std::uint32_t>(file, path, "track image id");
          point.track.push_back({imageId, readColmapBinaryField<std::uint32_t>(file, path, "track point2D index")});
        }
      });
}

// Text form.

std::string_view trimColmapWhitespace(std::string_view text) {
  return trimLineBlanks(text);
}

bool nextColmapTextRow(fs::RegularFileReader& file, const std::filesystem::path& path, std::string& row) {
  while (file.readLine(row)) {
    const std::string_view trimmed = trimColmapWhitespace(row);
    if (trimmed.empty() || trimmed.front() == '#') {
      continue;
    }
    const auto start = static_cast<std::size_t>(trimmed.data() - row.data());
    row.erase(start + trimmed.size());
    row.erase(0, start);
    return true;
  }
  expectNoReadError(file, path);
  return false;
}

std::uint64_t parseColmapPoint3DIdToken(std::string_view token, const std::filesystem::path& path) {
  if (token == "-1") {
    return kColmapInvalidPoint3DId;
  }
  const auto id = parseUnsignedToken<std::uint64_t>(token);
  if (!id || *id == kColmapInvalidPoint3DId) {
    throwColmapModelError(path, std::string("invalid point3D id token '").append(token).append("'"));
  }
  return *id;
}

std::vector<ColmapCamera> readColmapCamerasText(const std::filesystem::path& path) {
  fs::RegularFileReader file = openModelFile(path, "cameras.txt");
  std::vector<ColmapCamera> cameras;
  std::string row;
  while (nextColmapTextRow(file, path, row)) {
    RowFields fields(row);
    const auto cameraId = fields.unsignedField<std::uint32_t>();
    const auto modelName = fields.word();
    const auto width = fields.unsignedField<std::uint64_t>();
    const auto height = fields.unsignedField<std::uint64_t>();
    if (!cameraId || !modelName || !width || !height) {
      throwColmapModelError(path, "invalid cameras.txt row: " + row);
    }
    const auto model = findColmapCameraModelByName(*modelName);
    if (!model) {
      throwColmapModelError(path, std::string("unsupported camera model ").append(*modelName));
    }
    ColmapCamera camera;
    camera.cameraId = *cameraId;
    camera.modelName = model->name;
    camera.width = *width;
    camera.height = *height;
    camera.params.resize(model->parameterCount);
    for (double& param : camera.params) {
      const auto value = fields.realField();
      if (!value) {
        throwColmapModelError(path, "invalid camera parameters for camera " + std::to_string(*cameraId));
      }
      param = *value;
    }
    if (!fields.exhausted()) {
      throwColmapModelError(path, "too many camera parameters for camera " + std::to_string(*cameraId));
    }
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

std::vector<ColmapImage> readColmapImagesText(const std::filesystem::path& path) {
  fs::RegularFileReader file = openModelFile(path, "images.txt");
  std::vector<ColmapImage> images;
  std::string row;
  std::string pointsRow;
  while (nextColmapTextRow(file, path, row)) {
    RowFields fields(row);
    ColmapImage image;
    const auto imageId = fields.unsignedField<std::uint32_t>();
    bool valid = imageId.has_value();
    for (double& value : image.qvec) {
      const auto parsed = fields.realField();
      valid = valid && parsed.has_value();
      value = parsed.value_or(0.0);
    }
    for (double& value : image.tvec) {
      const auto parsed = fields.realField();
      valid = valid && parsed.has_value();
      value = parsed.value_or(0.0);
    }
    const auto cameraId = fields.unsignedField<std::uint32_t>();
    if (!valid || !cameraId) {
      throwColmapModelError(path, "invalid images.txt metadata row: " + row);
    }
    image.imageId = *imageId;
    image.cameraId = *cameraId;
    const std::string_view name = trimColmapWhitespace(fields.rest());
    if (name.empty() || std::any_of(name.begin(), name.end(), isClassicSpace)) {
      throwColmapModelError(path, "image " + std::to_string(image.imageId) +
                                      " has an empty or whitespace-containing text name");
    }
    image.name = std::string(name);

    if (!file.readLine(pointsRow)) {
      expectNoReadError(file, path);
      throwColmapModelError(path, "missing points2D row for image " + std::to_string(image.imageId));
    }
    const std::string_view points = trimColmapWhitespace(pointsRow);
    if (!points.empty() && points.front() == '#') {
      throwColmapModelError(path, "comment encountered where points2D row was required");
    }
    TextTokens tokens(points);
    while (!tokens.exhausted()) {
      ColmapPoint2D& observation = image.points2D.emplace_back();
      const bool numbers = readReal(tokens.next(), observation.x) && readReal(tokens.next(), observation.y);
      const auto idToken = tokens.next();
      if (!numbers || !idToken) {
        throwColmapModelError(path, "invalid points2D row for image " + std::to_string(image.imageId));
      }
      observation.point3DId = parseColmapPoint3DIdToken(*idToken, path);
    }
    images.push_back(std::move(image));
  }
  return images;
}

std::vector<ColmapPoint3D> readColmapPoints3DText(const std::filesystem::path& path) {
  fs::RegularFileReader file = openModelFile(path, "points3D.txt");
  std::vector<ColmapPoint3D> points;
  std::string row;
  while (nextColmapTextRow(file, path, row)) {
    RowFields fields(row);
    ColmapPoint3D point;
    const auto pointId = fields.unsignedField<std::uint64_t>();
    bool valid = pointId.has_value();
    for (double& value : point.xyz) {
      const auto parsed = fields.realField();
      valid = valid && parsed.has_value();
      value = parsed.value_or(0.0);
    }
    for (std::uint8_t& channel : point.rgb) {
      const auto parsed = fields.unsignedField<std::uint32_t>();
      valid = valid && parsed.has_value() && *parsed <= 255U;
      channel = static_cast<std::uint8_t>(parsed.value_or(0U));
    }
    const auto error = fields.realField();
    if (!valid || !error) {
      throwColmapModelError(path, "invalid points3D.txt row: " + row);
    }
    point.point3DId = *pointId;
    point.error = *error;
    for (;;) {
      const auto imageToken = fields.word();
      if (!imageToken) {
        break;
      }
      const auto imageId = parseUnsignedToken<std::uint32_t>(*imageToken);
      if (!imageId) {
        throwColmapModelError(path, "invalid track token for point " + std::to_string(point.point3DId));
      }
      const auto point2DIdx = fields.unsignedField<std::uint32_t>();
      if (!point2DIdx) {
        throwColmapModelError(path, "incomplete track pair for point " + std::to_string(point.point3DId));
      }
      point.track.push_back({*imageId, *point2DIdx});
    }
    points.push_back(std::move(point));
  }
  return points;
}

}  // namespace halvestra::format
