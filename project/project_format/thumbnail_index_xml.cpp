#include "project/project_format/thumbnail_index_xml.h"

#include <utility>

#include "project/project_format/manifest_elements.h"

namespace halvestra::format {

namespace {

std::optional<domain::ThumbnailArchiveRef> readArchive(std::string_view element) {
  auto archive = readXmlArchiveAttributes(element);
  if (!archive) {
    return std::nullopt;
  }
  return domain::ThumbnailArchiveRef{std::move(archive->id),
                                     std::move(archive->path),
                                     static_cast<std::uint32_t>(archive->formatVersion),
                                     static_cast<std::uint32_t>(archive->entryCount),
                                     archive->sizeBytes,
                                     std::move(archive->sha256)};
}

std::optional<domain::ThumbnailIndexEntry> readThumbnail(std::string_view element) {
  auto imageId = findXmlAttribute(element, "imageId");
  const auto imageOrdinal = findXmlU64Attribute(element, "imageOrdinal");
  auto archiveId = findXmlAttribute(element, "archiveId");
  auto entryName = findXmlAttribute(element, "entry");
  if (!imageId || !imageOrdinal || !archiveId || !entryName) {
    return std::nullopt;
  }
  domain::ThumbnailIndexEntry entry;
  entry.imageId = std::move(*imageId);
  entry.imageOrdinal = static_cast<std::uint32_t>(*imageOrdinal);
  entry.archiveId = std::move(*archiveId);
  entry.entry = std::move(*entryName);
  readOptionalXmlNumber(element, "width", entry.width);
  readOptionalXmlNumber(element, "height", entry.height);
  readOptionalXmlText(element, "sourceImageHash", entry.sourceImageHash);
  readOptionalXmlNumber(element, "zipLocalHeaderOffset", entry.zipLocalHeaderOffset);
  readOptionalXmlNumber(element, "zipDataOffset", entry.zipDataOffset);
  readOptionalXmlNumber(element, "zipCompressedSize", entry.zipCompressedSize);
  readOptionalXmlNumber(element, "zipUncompressedSize", entry.zipUncompressedSize);
  readOptionalXmlNumber(element, "crc32", entry.crc32);
  return entry;
}

}  // namespace

std::optional<domain::ThumbnailIndex> parseThumbnailIndexXml(std::string_view text) {
  const auto element =
      readManifestRoot(text, {"ThumbnailIndex", kThumbnailIndexFileType, ManifestRootShape::WithBody, 1, 1});
  if (!element) {
    return std::nullopt;
  }
  domain::ThumbnailIndex index;
  readOptionalXmlNumber(element->tag, "thumbnailMaxSide", index.thumbnailMaxSide);
  readOptionalXmlNumber(element->tag, "jpegQuality", index.jpegQuality);
  if (const auto archives = findXmlElementContent(element->body, "Archives")) {
    for (const std::string_view archive : findXmlEmptyElements(*archives, "Archive")) {
      if (auto read = readArchive(archive)) {
        index.archives.push_back(std::move(*read));
      }
    }
  }
  if (const auto thumbnails = findXmlElementContent(element->body, "Thumbnails")) {
    for (const std::string_view thumbnail : findXmlEmptyElements(*thumbnails, "Thumbnail")) {
      if (auto read = readThumbnail(thumbnail)) {
        index.thumbnails.push_back(std::move(*read));
      }
    }
  }
  return index;
}

}  // namespace halvestra::format
