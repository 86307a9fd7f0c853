#include "io/image_io.h"

#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

// libjpeg's headers need FILE and size_t first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "base/core/rassert.h"
#include "io/image_io_internal.h"

namespace halvestra::io {

using base::image::Image;
using base::image::PixelFormat;

namespace detail {

namespace {

// libjpeg and libpng report errors by longjmp. Every function below that sets a jump point touches only
// plain C data between the jump point and the library calls, so a jump never skips a destructor; the
// objects that own files, images and codec state live in the callers, outside the jumped-over frames.

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

FileHandle openFile(const std::filesystem::path& path, const char* mode) {
  FileHandle file(std::fopen(path.string().c_str(), mode));
  RASSERT(file != nullptr, 0x90352f19e86960f7ULL, "failed to open image file: ", path.string());
  return file;
}

bool isJpegExtension(const std::string& extension) { return extension == ".jpg" || extension == ".jpeg"; }

// ---- libjpeg ----

std::uint64_t openFileSize(std::FILE* file) {
  struct stat status {};
  RASSERT(::fstat(::fileno(file), &status) == 0 && status.st_size >= 0, 0x5d18c0e7a4b2f963ULL,
          "failed to determine image byte size");
  return static_cast<std::uint64_t>(status.st_size);
}

struct JpegErrorManager {
  jpeg_error_mgr manager;  // first member: libjpeg hands the hooks a pointer to it
  void (*libraryEmitMessage)(j_common_ptr, int);
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX + 32];
};

void jpegErrorExit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// The library warns and goes on with grey rows when the file ends early or a scan's data ends before
// the image is complete; a photo cut short is a failure here. Other warnings keep the library's
// handling.
void jpegEmitMessage(j_common_ptr info, int level) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
  if (level < 0 && (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER)) {
    char library[JMSG_LENGTH_MAX];
    (*info->err->format_message)(info, library);
    std::snprintf(errors->message, sizeof(errors->message), "JPEG data is truncated: %s", library);
    std::longjmp(errors->jump, 1);
  }
  errors->libraryEmitMessage(info, level);
}

void installJpegErrorManager(JpegErrorManager& errors) {
  jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegErrorExit;
  errors.libraryEmitMessage = errors.manager.emit_message;
  errors.manager.emit_message = jpegEmitMessage;
  errors.message[0] = '\0';
}

// Plain data only: value-initialised, so a library error before jpeg_create_* leaves mem null and the
// destroy call harmless.
struct JpegDecodeSession {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
};

struct JpegDecompressDestroyer {
  JpegDecodeSession* session;
  ~JpegDecompressDestroyer() { jpeg_destroy_decompress(&session->info); }
};

bool readJpegHeader(JpegDecodeSession& session, std::FILE* file, const std::uint8_t* data, std::size_t size) {
  session.info.err = &session.errors.manager;
  if (setjmp(session.errors.jump) != 0) {
    return false;
  }
  jpeg_create_decompress(&session.info);
  if (file != nullptr) {
    jpeg_stdio_src(&session.info, file);
  } else {
    jpeg_mem_src(&session.info, data, static_cast<unsigned long>(size));
  }
  jpeg_read_header(&session.info, TRUE);
  return true;
}

// Allocates the library's buffers (for a progressive file, coefficients of the whole image).
bool startJpegDecode(JpegDecodeSession& session, J_COLOR_SPACE colorSpace) {
  if (setjmp(session.errors.jump) != 0) {
    return false;
  }
  session.info.out_color_space = colorSpace;
  jpeg_start_decompress(&session.info);
  return true;
}

bool readJpegScanlines(JpegDecodeSession& session, std::uint8_t* pixels, std::size_t rowBytes) {
  if (setjmp(session.errors.jump) != 0) {
    return false;
  }
  while (session.info.output_scanline < session.info.output_height) {
    JSAMPROW row = pixels + static_cast<std::size_t>(session.info.output_scanline) * rowBytes;
    jpeg_read_scanlines(&session.info, &row, 1);
  }
  jpeg_finish_decompress(&session.info);
  return true;
}

Image decodeJpeg(std::FILE* file, std::span<const std::uint8_t> bytes, PixelFormat format) {
  auto session = std::make_unique<JpegDecodeSession>();
  installJpegErrorManager(session->errors);
  JpegDecompressDestroyer destroyer{session.get()};
  const J_COLOR_SPACE colorSpace = format == PixelFormat::Gray8 ? JCS_GRAYSCALE : JCS_RGB;
  bool ok = readJpegHeader(*session, file, bytes.data(), bytes.size());
  RASSERT(ok, 0xcafabe5943aae92eULL, std::string(session->errors.message));
  requireDecodableSize("JPEG", session->info.image_width, session->info.image_height,
                       file != nullptr ? openFileSize(file) : bytes.size(),
                       session->info.arith_code ? 0U : kMaximumJpegPixelsPerByte);
  ok = startJpegDecode(*session, colorSpace);
  RASSERT(ok, 0x6e03d8b1c2f4a759ULL, std::string(session->errors.message));
  RASSERT(static_cast<std::size_t>(session->info.output_components) == base::image::channelCount(format),
          0xdcef79dc20f70ee8ULL, "JPEG decoder returned an unexpected channel count");
  Image image(session->info.output_width, session->info.output_height, format);
  ok = readJpegScanlines(*session, image.data(), image.strideBytes());
  RASSERT(ok, 0x81edba5f02adb187ULL, std::string(session->errors.message));
  return image;
}

struct JpegEncodeSession {
  jpeg_compress_struct info;
  JpegErrorManager errors;
  unsigned char* memoryBuffer;  // jpeg_mem_dest's buffer, malloc'ed by the library
  unsigned long memorySize;
};

struct JpegCompressDestroyer {
  JpegEncodeSession* session;
  ~JpegCompressDestroyer() {
    jpeg_destroy_compress(&session->info);
    std::free(session->memoryBuffer);
  }
};

bool startJpegEncode(JpegEncodeSession& session, std::FILE* file, const Image& image, int quality,
                     unsigned restartInterval, const std::uint8_t* app1, std::size_t app1Size) {
  session.info.err = &session.errors.manager;
  if (setjmp(session.errors.jump) != 0) {
    return false;
  }
  jpeg_create_compress(&session.info);
  if (file != nullptr) {
    jpeg_stdio_dest(&session.info, file);
  } else {
    jpeg_mem_dest(&session.info, &session.memoryBuffer, &session.memorySize);
  }
  session.info.image_width = static_cast<JDIMENSION>(image.width());
  session.info.image_height = static_cast<JDIMENSION>(image.height());
  const bool gray = image.format() == PixelFormat::Gray8;
  session.info.input_components = gray ? 1 : 3;
  session.info.in_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&session.info);
  jpeg_set_quality(&session.info, quality, TRUE);
  session.info.restart_interval = restartInterval;
  jpeg_start_compress(&session.info, TRUE);
  if (app1Size > 0U) {
    jpeg_write_marker(&session.info, JPEG_APP0 + 1, app1, static_cast<unsigned int>(app1Size));
  }
  return true;
}

bool writeJpegScanlines(JpegEncodeSession& session, const std::uint8_t* pixels, std::size_t rowBytes) {
  if (setjmp(session.errors.jump) != 0) {
    return false;
  }
  while (session.info.next_scanline < session.info.image_height) {
    // libjpeg's row type is not const; the rows are only read.
    JSAMPROW row = const_cast<std::uint8_t*>(pixels) + static_cast<std::size_t>(session.info.next_scanline) * rowBytes;
    jpeg_write_scanlines(&session.info, &row, 1);
  }
  jpeg_finish_compress(&session.info);
  return true;
}

// Shared body of writeJpeg (file set) and encodeJpegBytes (file null: into memory).
EncodedImageBytes encodeJpeg(std::FILE* file, const Image& image, int quality, unsigned restartInterval,
                             std::span<const std::uint8_t> app1Payload) {
  // The 16-bit length field of a marker segment counts its own two bytes.
  RASSERT(app1Payload.size() <= 65533U, 0xf6f690db7fe73e58ULL, "APP1 payload exceeds a JPEG segment");
  RASSERT(image.width() <= JPEG_MAX_DIMENSION && image.height() <= JPEG_MAX_DIMENSION, 0xcb000a754d7cb00fULL,
          "image is too large for JPEG");
  auto session = std::make_unique<JpegEncodeSession>();
  installJpegErrorManager(session->errors);
  JpegCompressDestroyer destroyer{session.get()};
  bool ok = startJpegEncode(*session, file, image, quality, restartInterval, app1Payload.data(),
                            app1Payload.size());
  RASSERT(ok, 0x7ef4afe8dfb1179fULL, std::string(session->errors.message));
  ok = writeJpegScanlines(*session, image.data(), image.strideBytes());
  RASSERT(ok, 0x98095a2ff3a67217ULL, std::string(session->errors.message));
  if (file != nullptr) {
    return {};
  }
  return EncodedImageBytes(session->memoryBuffer, session->memoryBuffer + session->memorySize);
}

// ---- libpng ----

struct PngReadSession {
  png_structp png;
  png_infop info;
  png_uint_32 width;
  png_uint_32 height;
};

struct PngReadDestroyer {
  PngReadSession* session;
  ~PngReadDestroyer() {
    if (session->png != nullptr) {
      png_destroy_read_struct(&session->png, session->info != nullptr ? &session->info : nullptr, nullptr);
    }
  }
};

bool startPngRead(PngReadSession& session, std::FILE* file, PixelFormat format) {
  if (setjmp(png_jmpbuf(session.png)) != 0) {
    return false;
  }
  png_init_io(session.png, file);
  png_set_sig_bytes(session.png, 8);
  png_read_info(session.png, session.info);
  int bitDepth = 0;
  int colorType = 0;
  png_get_IHDR(session.png, session.info, &session.width, &session.height, &bitDepth, &colorType, nullptr,
               nullptr, nullptr);
  if (bitDepth == 16) {
    png_set_strip_16(session.png);
  }
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(session.png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(session.png);
  }
  if (png_get_valid(session.png, session.info, PNG_INFO_tRNS) != 0) {
    png_set_tRNS_to_alpha(session.png);
  }
  if (format == PixelFormat::Gray8) {
    png_set_rgb_to_gray_fixed(session.png, PNG_ERROR_ACTION_NONE, -1, -1);
    png_set_strip_alpha(session.png);
  } else if (format == PixelFormat::Rgb8) {
    png_set_gray_to_rgb(session.png);
    png_set_strip_alpha(session.png);
  } else {
    png_set_gray_to_rgb(session.png);
    png_set_add_alpha(session.png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(session.png);
  png_read_update_info(session.png, session.info);
  return true;
}

bool readPngRows(PngReadSession& session, png_bytepp rows) {
  if (setjmp(png_jmpbuf(session.png)) != 0) {
    return false;
  }
  png_read_image(session.png, rows);
  png_read_end(session.png, nullptr);
  return true;
}

struct PngWriteSession {
  png_structp png;
  png_infop info;
};

struct PngWriteDestroyer {
  PngWriteSession* session;
  ~PngWriteDestroyer() {
    if (session->png != nullptr) {
      png_destroy_write_struct(&session->png, session->info != nullptr ? &session->info : nullptr);
    }
  }
};

bool writePngRows(PngWriteSession& session, std::FILE* file, const Image& image, png_bytepp rows) {
  if (setjmp(png_jmpbuf(session.png)) != 0) {
    return false;
  }
  png_init_io(session.png, file);
  int colorType = PNG_COLOR_TYPE_RGB_ALPHA;
  if (image.format() == PixelFormat::Gray8) {
    colorType = PNG_COLOR_TYPE_GRAY;
  } else if (image.format() == PixelFormat::Rgb8) {
    colorType = PNG_COLOR_TYPE_RGB;
  }
  png_set_IHDR(session.png, session.info, static_cast<png_uint_32>(image.width()),
               static_cast<png_uint_32>(image.height()), 8, colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(session.png, session.info);
  png_write_image(session.png, rows);
  png_write_end(session.png, nullptr);
  return true;
}

std::vector<png_bytep> rowPointers(std::uint8_t* pixels, std::size_t height, std::size_t rowBytes) {
  std::vector<png_bytep> rows(height);
  for (std::size_t y = 0; y < height; ++y) {
    rows[y] = pixels + y * rowBytes;
  }
  return rows;
}

struct PngImageFreer {
  png_image* image;
  ~PngImageFreer() { png_image_free(image); }
};

}  // namespace

void requireDecodableSize(const char* codec, std::uint64_t width, std::uint64_t height, std::uint64_t encodedBytes,
                          std::uint64_t maximumPixelsPerByte) {
  const std::uint64_t pixels = width * height;  // both below 2^32
  RASSERT(pixels <= kMaximumDecodedPixels, 0x3c7d25e1f08b4a96ULL, codec, "image of", width, "x", height,
          "pixels exceeds the limit of", kMaximumDecodedPixels, "pixels");
  RASSERT(maximumPixelsPerByte == 0U || pixels / maximumPixelsPerByte <= encodedBytes, 0x9a41e6d27b3f0c58ULL,
          codec, "header declares", width, "x", height, "pixels, more than", encodedBytes, "bytes can hold");
}

std::string imageFileExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return extension;
}

EncodedImageBytes readFileBytes(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  RASSERT(stream.is_open(), 0x63a58b76182afb3eULL, "failed to open image bytes");
  stream.seekg(0, std::ios::end);
  const std::streamoff size = stream.tellg();
  RASSERT(size >= 0, 0xa1c52219ec0c403dULL, "failed to determine image byte size");
  stream.seekg(0, std::ios::beg);
  EncodedImageBytes bytes(static_cast<std::size_t>(size), 0);
  if (size > 0) {
    stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  }
  RASSERT(stream.good(), 0x25781a62c848fb3cULL, "failed to read image bytes");
  return bytes;
}

Image readJpeg(const std::filesystem::path& path, PixelFormat format) {
  RASSERT(format == PixelFormat::Gray8 || format == PixelFormat::Rgb8, 0x8e148983d379f416ULL,
          "JPEG reader supports RGB8 or Gray8 output");
  const FileHandle file = openFile(path, "rb");
  return decodeJpeg(file.get(), {}, format);
}

Image readJpegBytes(std::span<const std::uint8_t> bytes, PixelFormat format) {
  RASSERT(format == PixelFormat::Gray8 || format == PixelFormat::Rgb8, 0xce4af237da03e4b2ULL,
          "JPEG memory reader supports RGB8 or Gray8 output");
  RASSERT(!bytes.empty(), 0xcf3eb8d10b5db504ULL, "JPEG memory buffer is empty");
  return decodeJpeg(nullptr, bytes, format);
}

Image readPreparedJpegGray(const std::filesystem::path& path) {
  const Image gray = readJpeg(path, PixelFormat::Gray8);
  const EncodedImageBytes prepared = encodeJpegBytes(gray, 100, 1, {});
  return readJpegBytes(prepared, PixelFormat::Gray8);
}

Image readPng(const std::filesystem::path& path, PixelFormat format) {
  RASSERT(format == PixelFormat::Gray8 || format == PixelFormat::Rgb8 || format == PixelFormat::Rgba8,
          0xffdf9382b37c63a5ULL, "PNG reader supports RGB8, RGBA8, or Gray8 output");
  const FileHandle file = openFile(path, "rb");
  png_byte signature[8] = {};
  RASSERT(std::fread(signature, 1, sizeof(signature), file.get()) == sizeof(signature), 0xef1f7f1d2fb4da40ULL,
          "failed to read PNG signature");
  RASSERT(png_sig_cmp(signature, 0, sizeof(signature)) == 0, 0xe440a9c0d8a64d1aULL, "invalid PNG signature");

  PngReadSession session{};
  PngReadDestroyer destroyer{&session};
  session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  RASSERT(session.png != nullptr, 0x1dadd72369951086ULL, "failed to create PNG reader");
  session.info = png_create_info_struct(session.png);
  RASSERT(session.info != nullptr, 0x6f34428aa4c6aae1ULL, "failed to create PNG info");

  RASSERT(startPngRead(session, file.get(), format), 0xc01ba9a75b4ed61aULL, "PNG read failed");
  requireDecodableSize("PNG", session.width, session.height, openFileSize(file.get()), kMaximumPngPixelsPerByte);
  Image image(session.width, session.height, format);
  RASSERT(png_get_rowbytes(session.png, session.info) == image.strideBytes(), 0x2241e753612393d0ULL,
          "PNG reader produced an unexpected row size");
  std::vector<png_bytep> rows = rowPointers(image.data(), image.height(), image.strideBytes());
  RASSERT(readPngRows(session, rows.data()), 0x970a6cbcae62e4aeULL, "PNG read failed");
  return image;
}

Image readPngBytes(std::span<const std::uint8_t> bytes, PixelFormat format) {
  RASSERT(format == PixelFormat::Gray8 || format == PixelFormat::Rgb8 || format == PixelFormat::Rgba8,
          0xecf75a1b4c5b1a4bULL, "PNG memory reader supports RGB8, RGBA8, or Gray8 output");
  RASSERT(!bytes.empty(), 0x10c0249e4fef48fbULL, "PNG memory buffer is empty");
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  PngImageFreer freer{&png};
  RASSERT(png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) != 0, 0x0839a5a2b597b065ULL,
          std::string(png.message));
  requireDecodableSize("PNG", png.width, png.height, bytes.size(), kMaximumPngPixelsPerByte);
  png.format = format == PixelFormat::Gray8 ? PNG_FORMAT_GRAY
               : format == PixelFormat::Rgb8 ? PNG_FORMAT_RGB
                                             : PNG_FORMAT_RGBA;
  Image image(png.width, png.height, format);
  RASSERT(image.rowBytes() <= static_cast<std::size_t>(std::numeric_limits<png_int_32>::max()),
          0xa5acd25af2defe2cULL);
  RASSERT(png_image_finish_read(&png, nullptr, image.data(), static_cast<png_int_32>(image.rowBytes()),
                                nullptr) != 0,
          0x3e62ad470f4e8181ULL, std::string(png.message));
  return image;
}

void writeJpeg(const std::filesystem::path& path, const Image& image, int quality,
               const std::optional<JpegCameraMetadata>& metadata) {
  RASSERT(image.format() == PixelFormat::Gray8 || image.format() == PixelFormat::Rgb8, 0xcf9461025fcab42dULL,
          "JPEG writer supports RGB8 or Gray8 input");
  const EncodedImageBytes payload = metadata ? makeExifPayload(*metadata) : EncodedImageBytes{};
  const FileHandle file = openFile(path, "wb");
  encodeJpeg(file.get(), image, quality, 0, payload);
}

void writePng(const std::filesystem::path& path, const Image& image) {
  RASSERT(image.format() == PixelFormat::Gray8 || image.format() == PixelFormat::Rgb8 ||
              image.format() == PixelFormat::Rgba8,
          0x3df7af9d500c0633ULL, "PNG writer supports RGB8, RGBA8, or Gray8 input");
  const FileHandle file = openFile(path, "wb");
  PngWriteSession session{};
  PngWriteDestroyer destroyer{&session};
  session.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  RASSERT(session.png != nullptr, 0x8cc72bed34af0962ULL, "failed to create PNG writer");
  session.info = png_create_info_struct(session.png);
  RASSERT(session.info != nullptr, 0x6b30454ec7fa18b7ULL, "failed to create PNG info");
  // libpng's row type is not const; the rows are only read.
  std::vector<png_bytep> rows =
      rowPointers(const_cast<std::uint8_t*>(image.data()), image.height(), image.strideBytes());
  RASSERT(writePngRows(session, file.get(), image, rows.data()), 0x7690b11630cf5526ULL, "PNG write failed");
}

EncodedImageBytes encodeJpegBytes(const Image& image, int quality, unsigned restartInterval,
                                  std::span<const std::uint8_t> app1Payload) {
  RASSERT(image.format() == PixelFormat::Gray8 || image.format() == PixelFormat::Rgb8, 0x80e2f536d5427c36ULL,
          "JPEG memory writer supports RGB8 or Gray8 input");
  return encodeJpeg(nullptr, image, quality, restartInterval, app1Payload);
}

}  // namespace detail

Image readImage(const std::filesystem::path& path, const ImageReadOptions& options) {
  RASSERT(std::filesystem::exists(path), 0xd2eac8b343eed785ULL, "image file does not exist: ", path.string());
  const std::string extension = detail::imageFileExtension(path);
  if (detail::isJpegExtension(extension)) {
    if (options.prefer_nvjpeg_gray_for_jpeg) {
      RASSERT(!options.prepare_jpeg_gray_for_gpu, 0x6a81ab28ce056171ULL,
              "nvJPEG and prepared JPEG Gray8 modes are mutually exclusive");
      if (options.requested_format == PixelFormat::Gray8) {
        return detail::readJpegGrayNvjpeg(path);
      }
      return detail::readJpeg(path, options.requested_format);
    }
    if (options.prepare_jpeg_gray_for_gpu) {
      RASSERT(options.requested_format == PixelFormat::Gray8, 0x3ed7563c238ddf69ULL,
              "prepared JPEG mode only supports Gray8 output");
      return detail::readPreparedJpegGray(path);
    }
    return detail::readJpeg(path, options.requested_format);
  }
  RASSERT(extension == ".png", 0x0cfe3d72bf999cacULL, "unsupported image file extension: ", path.string());
  return detail::readPng(path, options.requested_format);
}

EncodedImageBytes readImageFileBytes(const std::filesystem::path& path) {
  RASSERT(std::filesystem::exists(path), 0x99f0dafa45bbe85cULL, "image file does not exist: ", path.string());
  return detail::readFileBytes(path);
}

void writeImage(const std::filesystem::path& path, const Image& image, const ImageWriteOptions& options) {
  RASSERT(image.width() > 0U && image.height() > 0U, 0xb11dee664d5284b7ULL, "cannot write empty image");
  const std::string extension = detail::imageFileExtension(path);
  if (detail::isJpegExtension(extension)) {
    RASSERT(options.jpeg_quality >= 1 && options.jpeg_quality <= 100, 0xd34c0673ae4d335fULL);
    detail::writeJpeg(path, image, options.jpeg_quality, options.camera_metadata);
    return;
  }
  RASSERT(extension == ".png", 0xd02e6fb6e520bc63ULL, "unsupported image file extension: ", path.string());
  detail::writePng(path, image);
}

Image decodeImageFileBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                           const ImageReadOptions& options) {
  RASSERT(!options.prefer_nvjpeg_gray_for_jpeg && !options.prepare_jpeg_gray_for_gpu, 0x59f26766ee1b0f9cULL,
          "memory image decoding does not support GPU/prepared JPEG modes");
  const std::string extension = detail::imageFileExtension(path);
  if (detail::isJpegExtension(extension)) {
    return detail::readJpegBytes(bytes, options.requested_format);
  }
  RASSERT(extension == ".png", 0x08490b4509c1444cULL, "unsupported memory image extension: ", path.string());
  return detail::readPngBytes(bytes, options.requested_format);
}

Image decodeJpegBytes(std::span<const std::uint8_t> bytes, PixelFormat format) {
  return detail::readJpegBytes(bytes, format);
}

EncodedImageBytes encodeJpegImageBytes(const Image& image, int quality) {
  RASSERT(quality >= 1 && quality <= 100, 0xce822e95be5ca09aULL);
  return detail::encodeJpegBytes(image, quality, 0, {});
}

EncodedImageBytes encodeJpegBytesWithOptions(const Image& image, const ImageWriteOptions& options) {
  if (static_cast<std::uint32_t>(options.jpeg_quality) - 1U > 99U) {
    throw std::invalid_argument("Invalid JPEG quality");
  }
  const EncodedImageBytes payload =
      options.camera_metadata ? makeExifPayload(*options.camera_metadata) : EncodedImageBytes{};
  return detail::encodeJpegBytes(image, options.jpeg_quality, 0, payload);
}

}  // namespace halvestra::io
