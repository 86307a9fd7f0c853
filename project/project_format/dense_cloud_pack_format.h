#pragma once

// The dense cloud pack ("VAZODER"; a ".vazoder" export is a byte copy): one dense point cloud as a
// sparse octree of level-of-detail nodes, each populated node stored as one chunk of six separately
// compressed attribute blocks.
//
//   offset            size            content
//        0             128            pack header: version 1, packValue 63 (the attribute flags)
//      128             192            metadata record
//      320       44 × nodeCount       node index: one node record per node, sorted by key
//   320 + 44n     to end of file      chunks of the populated nodes, in index order, back to back
//
//   metadata record (192): pointCount u64, nodeCount u64, populatedNodeCount u64, maximumLevel u32,
//     seed u32 (2391), attributeFlags u32 (63), reserved u32, coordinateScale f64[3],
//     coordinateOffset f64[3], quantizedMinimum i64[3], quantizedMaximum i64[3],
//     finestPointCount u64, 48 reserved bytes
//   node record (44): level, x, y, z (u32 each), pointCount u64, childMask u8, coordinateBytes u8,
//     2 reserved bytes, payloadOffset u64, payloadSize u64 (offset and size 0 for an empty node)
//   chunk: header (156) = quantizedOrigin i64[3], pointCount u64, coordinateBytes u8, blockCount u8
//     (6), 2 reserved bytes, six block records; then the stored bytes of blocks 0 to 5
//   block record (20): storedSize u32, decodedSize u32, decodedChecksum u64, codec u8 (0 raw, 1 zstd),
//     transform u8, 2 reserved bytes
//
// World positions are coordinateOffset + coordinateScale × quantized position. A node of level L covers
// 1/2^L of the quantized box on each axis; child c of a node has bit 0 of c selecting the upper half in
// x, bit 1 in y and bit 2 in z.
//
// Writers and the hierarchy check raise RuntimeAssertError for every broken rule. The reader's open
// answers a reader that is not valid for a malformed file, but raises for a hierarchy fault, and
// readNode, validateAllNodes and visitIntersecting raise for any fault they meet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "project/project_format/quorvine_binary_header.h"

namespace halvestra::format {

inline constexpr PackMagic kDenseCloudPackMagic = makePackMagic("VAZODER");
inline constexpr std::uint16_t kDenseCloudPackVersion = 1;

inline constexpr std::uint32_t kDenseCloudPackMaximumLevel = 21;
inline constexpr std::uint64_t kDenseCloudPackMaximumPointsPerNode = 65536;
inline constexpr std::uint32_t kDenseCloudPackRequiredAttributes = 63;
inline constexpr std::uint32_t kDenseCloudPackSeed = 2391;
inline constexpr std::uint8_t kDenseCloudPackBlockCount = 6;

inline constexpr std::uint64_t kDenseCloudMetadataRecordSize = 192;
inline constexpr std::uint64_t kDenseCloudIndexOffset = 128 + kDenseCloudMetadataRecordSize;
inline constexpr std::uint64_t kDenseCloudNodeRecordSize = 44;
inline constexpr std::uint64_t kDenseCloudBlockRecordSize = 20;
inline constexpr std::uint64_t kDenseCloudChunkHeaderSize = 36 + kDenseCloudPackBlockCount * kDenseCloudBlockRecordSize;

// The transform byte of each block, which is also its attribute; block b carries transform b + 1.
inline constexpr std::uint8_t kTransformPositionBytePlanes = 1;
inline constexpr std::uint8_t kTransformRgbGreenDifference = 2;
inline constexpr std::uint8_t kTransformNormalOct16BytePlanes = 3;
inline constexpr std::uint8_t kTransformConfidenceIdentity = 4;
inline constexpr std::uint8_t kTransformRadiusFloatBytePlanes = 5;
inline constexpr std::uint8_t kTransformCameraSupportFloatBytePlanes = 6;

// The metadata of a pack in memory. The file keeps finestPointCount at offset 136, after the box.
struct DenseCloudPackMetadata {
  std::uint64_t pointCount = 0;                                 // points of all nodes together
  std::uint64_t finestPointCount = 0;                           // points of the full-resolution cloud
  std::uint64_t nodeCount = 0;                                  // node records, populated or not
  std::uint64_t populatedNodeCount = 0;                         // nodes with at least one point
  std::uint32_t maximumLevel = 0;                               // deepest level of the index, at most 21
  std::uint32_t seed = kDenseCloudPackSeed;                     // the fixed processing seed
  std::uint32_t attributeFlags = kDenseCloudPackRequiredAttributes;  // always all six attributes
  std::array<double, 3> coordinateScale{1.0, 1.0, 1.0};         // world units per quantum, x, y, z
  std::array<double, 3> coordinateOffset{};                     // world coordinate of quantum 0
  std::array<std::int64_t, 3> quantizedMinimum{};               // lower corner of the quantized box
  std::array<std::int64_t, 3> quantizedMaximum{};               // upper corner of the quantized box
};

// A cell of the octree: the root is all zero; a key of level L has x, y and z below 2^L.
struct DenseCloudNodeKey {
  std::uint32_t level = 0;  // depth below the root
  std::uint32_t x = 0;      // cell column along x at this level
  std::uint32_t y = 0;      // cell column along y
  std::uint32_t z = 0;      // cell column along z

  friend bool operator==(const DenseCloudNodeKey&, const DenseCloudNodeKey&) = default;
};

// One entry of the node index.
struct DenseCloudNodeRecord {
  DenseCloudNodeKey key;             // the node's cell
  std::uint64_t pointCount = 0;      // points of the node, 0 to 65,536
  std::uint8_t childMask = 0;        // bit c set when child c is in the index
  std::uint8_t coordinateBytes = 0;  // 1, 2, 3, 4 or 8 for a populated node, 0 for an empty one
  std::uint64_t payloadOffset = 0;   // file offset of the node's chunk, 0 for an empty node
  std::uint64_t payloadSize = 0;     // bytes of the chunk, 0 for an empty node
};

// A node as the writer is told about it and as the hierarchy check sees it.
struct DenseCloudNodePlan {
  DenseCloudNodeKey key;         // the node's cell
  std::uint64_t pointCount = 0;  // points the node will hold
  std::uint8_t childMask = 0;    // children present in the node list
};

enum class DenseCloudBlockCodec : std::uint8_t {
  Raw = 0,   // stored as decoded
  Zstd = 1,  // one zstd frame
};

struct DenseCloudBlockRecord {
  std::uint32_t storedSize = 0;                          // bytes of the block in the file
  std::uint32_t decodedSize = 0;                         // bytes after decompression, at least 1
  std::uint64_t decodedChecksum = 0;                     // checksum() of the decoded bytes
  DenseCloudBlockCodec codec = DenseCloudBlockCodec::Raw;  // how the stored bytes are compressed
  std::uint8_t transform = 0;                            // attribute and encoding of the block
};

struct DenseCloudChunkHeader {
  std::array<std::int64_t, 3> quantizedOrigin{};  // per-axis minimum of the node's positions
  std::uint64_t pointCount = 0;                   // equals the node record's pointCount
  std::uint8_t coordinateBytes = 0;               // equals the node record's coordinateBytes
  std::uint8_t blockCount = 0;                    // 6
  std::array<DenseCloudBlockRecord, kDenseCloudPackBlockCount> blocks{};  // block 0 first
};

// One point as the writer receives it.
struct DenseCloudPackPoint {
  std::array<std::int64_t, 3> position{};  // quantized position x, y, z
  std::array<std::uint8_t, 3> rgb{};       // red, green, blue
  std::array<float, 3> normal{};           // surface normal of any finite non-zero length
  std::uint8_t confidence = 0;             // confidence, 255 standing for 1.0
  float radius = 0.0F;                     // point radius in world units, finite and > 0
  float contributingCameraCount = 0.0F;    // cameras supporting the point, finite and > 0
};

// --- Records in their file form -----------------------------------------------------------------

using DenseCloudMetadataBytes = std::array<std::uint8_t, kDenseCloudMetadataRecordSize>;
using DenseCloudNodeRecordBytes = std::array<std::uint8_t, kDenseCloudNodeRecordSize>;
using DenseCloudChunkHeaderBytes = std::array<std::uint8_t, kDenseCloudChunkHeaderSize>;

// Reserved bytes are written as zero and ignored on reading.
DenseCloudMetadataBytes encodeDenseCloudMetadata(const DenseCloudPackMetadata& metadata) noexcept;
DenseCloudPackMetadata decodeDenseCloudMetadata(std::span<const std::uint8_t, kDenseCloudMetadataRecordSize> bytes) noexcept;
DenseCloudNodeRecordBytes encodeDenseCloudNodeRecord(const DenseCloudNodeRecord& record) noexcept;
DenseCloudNodeRecord decodeDenseCloudNodeRecord(std::span<const std::uint8_t, kDenseCloudNodeRecordSize> bytes) noexcept;
DenseCloudChunkHeaderBytes encodeDenseCloudChunkHeader(const DenseCloudChunkHeader& chunk) noexcept;
DenseCloudChunkHeader decodeDenseCloudChunkHeader(std::span<const std::uint8_t, kDenseCloudChunkHeaderSize> bytes) noexcept;

// --- Keys and the hierarchy ---------------------------------------------------------------------

// Child `child` (0 to 7) of `key`; requires key.level < 21.
DenseCloudNodeKey childKey(const DenseCloudNodeKey& key, std::uint32_t child);
// The parent of a key other than the root.
DenseCloudNodeKey parentKey(const DenseCloudNodeKey& key);
// Level at most 21 and x, y, z below 2^level.
bool keyInDomain(const DenseCloudNodeKey& key) noexcept;
// Lexicographic order on (level, x, y, z): the order of the node index.
bool denseCloudNodeKeyLess(const DenseCloudNodeKey& a, const DenseCloudNodeKey& b) noexcept;
inline DenseCloudNodeKey keyFromRecord(const DenseCloudNodeRecord& record) noexcept { return record.key; }

// a × b; raises when the product does not fit in 64 bits.
std::uint64_t checkedProduct(std::uint64_t lhs, std::uint64_t rhs);
// value − origin modulo 2^64, exact for every value ≥ origin; raises for value < origin.
std::uint64_t coordinateDelta(std::int64_t value, std::int64_t origin);

// Raises at the first broken rule: the nodes must be the complete key-sorted tree below the root, each
// node's parent present, point counts within bounds, child masks exact (0 at the deepest level), and
// the metadata's counts and maximum level equal to what the nodes give.
void validateHierarchy(const DenseCloudPackMetadata& metadata, std::span<const DenseCloudNodePlan> nodes);

// --- Block encodings ------------------------------------------------------------------------------

// The smallest of 1, 2, 3, 4 or 8 bytes that holds `largestDelta`.
std::uint8_t coordinateBytesForDelta(std::uint64_t largestDelta) noexcept;

// Block 0: the per-axis deltas from `origin` as byte planes, axis by axis, least significant byte
// first: byte l of axis a of point p at (a × coordinateBytes + l) × n + p.
std::vector<std::uint8_t> encodePositions(std::span<const DenseCloudPackPoint> points,
                                          const std::array<std::int64_t, 3>& origin, std::uint8_t coordinateBytes);
std::vector<std::array<std::int64_t, 3>> decodePositions(std::span<const std::uint8_t> bytes,
                                                         const DenseCloudChunkHeader& chunk);

// Block 1: planes green, red − green, blue − green (modulo 256).
std::vector<std::uint8_t> encodeRgb(std::span<const DenseCloudPackPoint> points);
std::vector<std::array<std::uint8_t, 3>> decodeRgb(std::span<const std::uint8_t> bytes, std::uint64_t pointCount);

// Block 2: octahedral 16-bit normals; the packed value is (qv << 16) | qu, its four bytes in four planes.
std::uint32_t encodeOctahedral(const std::array<float, 3>& normal);
std::array<float, 3> decodeOctahedral(std::uint32_t packed);
std::vector<std::uint8_t> encodeNormals(std::span<const DenseCloudPackPoint> points);
std::vector<std::array<float, 3>> decodeNormals(std::span<const std::uint8_t> bytes, std::uint64_t pointCount);

// Block 3: the confidence bytes unchanged.
std::vector<std::uint8_t> encodeConfidence(std::span<const DenseCloudPackPoint> points);

// Blocks 4 and 5: IEEE-754 binary32 patterns as four byte planes, least significant first; every value
// finite and > 0 on both sides.
std::vector<std::uint8_t> encodeFloatBytePlanes(std::span<const float> values);
std::vector<float> decodeFloatBytePlanes(std::span<const std::uint8_t> bytes, std::uint64_t pointCount);

// A block ready to be stored: its record and its stored bytes.
struct DenseCloudStoredBlock {
  DenseCloudBlockRecord record;     // sizes, checksum, codec and transform
  std::vector<std::uint8_t> bytes;  // the zstd frame, or the decoded bytes when zstd does not shrink them
};

// Compresses 1 to 2^32 − 1 decoded bytes at zstd level 3; never stores more than the decoded size.
DenseCloudStoredBlock compressBlock(std::span<const std::uint8_t> decoded, std::uint8_t transform);
// The decoded bytes of a stored block, checked against the record's sizes and checksum.
std::vector<std::uint8_t> decodeBlock(const DenseCloudBlockRecord& record, std::span<const std::uint8_t> stored);

// --- Writer ---------------------------------------------------------------------------------------

// Streams one pack to a file: begin() with the whole tree, addNode() for every populated plan in plan
// order, finish(). A writer destroyed after begin() opened its file and before finish() succeeded
// removes that file.
class DenseCloudPackWriter {
 public:
  explicit DenseCloudPackWriter(std::filesystem::path path);
  ~DenseCloudPackWriter();
  DenseCloudPackWriter(DenseCloudPackWriter&& other) noexcept;
  DenseCloudPackWriter& operator=(DenseCloudPackWriter&& other) noexcept;
  DenseCloudPackWriter(const DenseCloudPackWriter&) = delete;
  DenseCloudPackWriter& operator=(const DenseCloudPackWriter&) = delete;

  // `plans` lists every node of the tree in key order, empty ones included.
  void begin(const DenseCloudPackMetadata& metadata, std::span<const DenseCloudNodePlan> plans);
  void addNode(const DenseCloudNodeKey& key, std::span<const DenseCloudPackPoint> points);
  // Writes the index and the final header and closes the file; a failed close raises too.
  void finish();

 private:
  struct Impl;

  std::unique_ptr<Impl> impl_;
};

// --- Reader ---------------------------------------------------------------------------------------

// Which attributes readNode decodes, in block order.
struct DenseCloudAttributeSelection {
  bool positions = true;                // block 0
  bool rgb = true;                      // block 1
  bool normals = true;                  // block 2
  bool confidence = true;               // block 3
  bool radius = true;                   // block 4
  bool contributingCameraCount = true;  // block 5
};

// A decoded node; an attribute that was not selected stays empty, a selected one has pointCount entries.
struct DenseCloudDecodedNode {
  DenseCloudNodeKey key;                                // the node's cell
  std::uint8_t childMask = 0;                           // children present in the index
  std::vector<std::array<std::int64_t, 3>> positions;   // quantized positions
  std::vector<std::array<std::uint8_t, 3>> rgb;         // colours
  std::vector<std::array<float, 3>> normals;            // unit normals
  std::vector<std::uint8_t> confidence;                 // confidences
  std::vector<float> radius;                            // point radii
  std::vector<float> contributingCameraCount;           // supporting camera counts
};

// An axis-aligned box in world units.
struct DenseCloudBounds {
  std::array<double, 3> minimum{};  // lower corner x, y, z
  std::array<double, 3> maximum{};  // upper corner x, y, z
};

struct DenseCloudTraversalNode {
  std::uint64_t index = 0;       // position in the node index, for readNode
  DenseCloudNodeKey key;         // the node's cell
  DenseCloudBounds bounds;       // the cell in world units
  std::uint64_t pointCount = 0;  // points of the node
  std::uint8_t childMask = 0;    // children present in the index
};

// The visitor's answer; any value other than Descend prunes.
enum class DenseCloudTraversalDecision : std::uint8_t {
  Prune = 0,    // skip this node's children
  Descend = 1,  // visit them
};

using DenseCloudTraversalVisitor = std::function<DenseCloudTraversalDecision(const DenseCloudTraversalNode&)>;

// Opens a pack and keeps its file open for its lifetime. One thread at a time.
class DenseCloudPackReader {
 public:
  // Never raises for a malformed file (the reader is then not valid), except for a hierarchy fault.
  static DenseCloudPackReader open(const std::filesystem::path& path);

  ~DenseCloudPackReader();
  DenseCloudPackReader(DenseCloudPackReader&& other) noexcept;
  DenseCloudPackReader& operator=(DenseCloudPackReader&& other) noexcept;
  DenseCloudPackReader(const DenseCloudPackReader&) = delete;
  DenseCloudPackReader& operator=(const DenseCloudPackReader&) = delete;

  bool valid() const noexcept;
  const DenseCloudPackMetadata& metadata() const;
  std::span<const DenseCloudNodeRecord> nodeIndex() const;

  // Decodes the selected attributes of the node at `nodeIndexValue`; raises for any fault met.
  DenseCloudDecodedNode readNode(std::uint64_t nodeIndexValue, const DenseCloudAttributeSelection& selection);
  // Decodes every node; true when the nodes' points add up to the metadata's pointCount.
  bool validateAllNodes();
  // Depth-first, pre-order walk from the root over the nodes whose cell meets `query` (touching counts);
  // children in increasing child number, only below nodes the visitor answers Descend for.
  void visitIntersecting(const DenseCloudBounds& query, const DenseCloudTraversalVisitor& visitor);

 private:
  struct Impl;
  DenseCloudPackReader();
  void visitNode(std::uint64_t index, const DenseCloudBounds& query, const DenseCloudTraversalVisitor& visitor);

  std::unique_ptr<Impl> impl_;
};

}  // namespace halvestra::format
