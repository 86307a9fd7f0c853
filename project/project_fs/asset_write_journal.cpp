#include "project/project_fs/asset_write_journal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "base/core/rassert.h"
#include "base/time/elapsed_seconds.h"
#include "project/project_fs/file_io_error.h"
#include "project/project_fs/sha256_utils.h"
#include "project/project_store/project_io_error.h"

namespace halvestra::fs {

namespace {

constexpr std::size_t kCompareChunk = 65536;

thread_local AssetWriteJournal* active_ = nullptr;

std::filesystem::path absoluteNormal(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

// The form under which receipts are kept and containment is decided: the weakly canonical parent
// joined with the file name.
std::filesystem::path receiptKey(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  return weaklyCanonicalPathWithoutLongPrefix(parent) / path.filename();
}

// The path's status; absence is not an error, anything else throws with `operation`.
std::filesystem::file_status statusOf(const std::filesystem::path& path, const char* operation) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(toNativeLongPath(path, false), error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw std::filesystem::filesystem_error(operation, path, error);
  }
  return status;
}

[[noreturn]] void throwAssetError(const char* what, const std::filesystem::path& path) {
  throw std::runtime_error(std::string(what) + store::percentEncodePath(path));
}

// True when the file holds exactly `bytes`; throws the conflict texts otherwise.
void requireIdenticalFile(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
  static constexpr const char* kConflict = "immutable asset conflict: path_percent_encoded=";
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(toNativeLongPath(target, false), error);
  if (error) {
    throw std::filesystem::filesystem_error("file_size", target, error);
  }
  if (size != bytes.size()) {
    throwAssetError(kConflict, target);
  }
  std::ifstream in(toNativeLongPath(target, false), std::ios::binary);
  std::array<char, kCompareChunk> chunk{};
  for (std::size_t offset = 0; offset < bytes.size(); offset += kCompareChunk) {
    const std::size_t length = std::min(kCompareChunk, bytes.size() - offset);
    in.read(chunk.data(), static_cast<std::streamsize>(length));
    if (in.gcount() != static_cast<std::streamsize>(length) ||
        !std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    bytes.begin() + static_cast<std::ptrdiff_t>(offset + length),
                    reinterpret_cast<const std::uint8_t*>(chunk.data()))) {
      throwAssetError(kConflict, target);
    }
  }
  if (in.fail()) {
    throwAssetError("cannot verify immutable asset: path_percent_encoded=", target);
  }
}

}  // namespace

FinalWriteReceipt FinalWriteReceipt::forFile(const std::filesystem::path& path, std::uint64_t size,
                                             std::string sha256) {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(toNativeLongPath(path, false), error);
  if (error) {
    throw std::filesystem::filesystem_error("last_write_time", path, error);
  }
  return FinalWriteReceipt{path, size, std::move(sha256), time};
}

// The calling thread's active, uncommitted journal when it contains the path.
AssetWriteJournal* activeJournalFor(const std::filesystem::path& path) {
  AssetWriteJournal* journal = active_;
  if (journal == nullptr || journal->committed_ || !journal->contains(path)) {
    return nullptr;
  }
  return journal;
}

AssetWriteJournal::AssetWriteJournal(std::vector<std::filesystem::path> assetRoots,
                                     RemovalFailureCallback removalFailure, RollbackSummaryCallback rollbackSummary,
                                     std::shared_ptr<AssetPublicationReceipt> publication)
    : removalFailure_(std::move(removalFailure)),
      rollbackSummary_(std::move(rollbackSummary)),
      publication_(std::move(publication)) {
  RASSERT(active_ == nullptr && !assetRoots.empty(), 0xef7d423594db9b3dULL, "one journal per thread, with asset roots");
  for (const std::filesystem::path& root : assetRoots) {
    RASSERT(!root.empty(), 0x976e4f0a01abd191ULL, "asset roots must not be empty");
    std::filesystem::path canonical = weaklyCanonicalPathWithoutLongPrefix(root);
    if (canonical.filename().empty() && canonical.has_parent_path() && canonical != canonical.root_path()) {
      canonical = canonical.parent_path();  // no trailing separator, so that element comparisons line up
    }
    assetRoots_.push_back(std::move(canonical));
  }
  RASSERT(!publication_ || !publication_->claimed_.test_and_set(), 0x55e154c77843706fULL,
          "a publication receipt serves one journal");
  active_ = this;
}

AssetWriteJournal::~AssetWriteJournal() {
  active_ = nullptr;
  if (!committed_) {
    rollback();
  }
}

void AssetWriteJournal::rollback() noexcept {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t removed = 0;
  std::uint64_t failed = 0;
  for (auto it = createdPaths_.rbegin(); it != createdPaths_.rend(); ++it) {
    std::error_code error;
    bool deleted = false;
    try {
      deleted = std::filesystem::remove(toNativeLongPath(*it, false), error);
    } catch (const std::filesystem::filesystem_error& thrown) {
      error = thrown.code();
    } catch (const std::bad_alloc&) {
      error = std::error_code(12, std::generic_category());
    } catch (...) {
      error = std::error_code(5, std::generic_category());
    }
    if (error) {
      ++failed;
      if (removalFailure_) {
        try {
          removalFailure_(*it, error);
        } catch (...) {
        }
      }
    } else if (deleted) {
      ++removed;
    }
  }
  if (rollbackSummary_) {
    try {
      rollbackSummary_(removed, failed, base::time::secondsSince(start));
    } catch (...) {
    }
  }
}

void AssetWriteJournal::commit() {
  if (committed_) {
    return;
  }
  committed_ = true;
  if (publication_) {
    publication_->created_paths = std::move(createdPaths_);
    createdPaths_.clear();
    createdSet_.clear();
    publication_->published.store(true);
  }
}

bool AssetWriteJournal::isActiveOnCurrentThread() const { return active_ == this && !committed_; }

bool AssetWriteJournal::contains(const std::filesystem::path& path) const {
  const std::filesystem::path key = receiptKey(path);
  const auto keyElements = std::distance(key.begin(), key.end());
  for (const std::filesystem::path& root : assetRoots_) {
    const auto rootElements = std::distance(root.begin(), root.end());
    if (keyElements > rootElements && std::equal(root.begin(), root.end(), key.begin())) {
      return true;
    }
  }
  return false;
}

void AssetWriteJournal::recordCreated(const std::filesystem::path& path) {
  std::filesystem::path normal = absoluteNormal(path);
  if (createdSet_.count(normal.native()) != 0) {
    return;
  }
  if (!std::filesystem::exists(statusOf(normal, "inspect task asset"))) {
    createdSet_.insert(normal.native());
    createdPaths_.push_back(std::move(normal));
  }
}

void AssetWriteJournal::preparePublication(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  RASSERT(isActiveOnCurrentThread(), 0x30228d3f97942ULL, "publication needs the thread's active, uncommitted journal");
  if (publication_) {
    publication_->prepared_publications.emplace_back(absoluteNormal(path), Sha256::hash(bytes));
  }
}

bool AssetWriteJournal::verifyFinalWrite(const std::filesystem::path& path, const std::string& expectedSha256,
                                         std::uint64_t expectedSize, bool completeRecheck, std::string* reason) const {
  const auto fail = [reason](const char* code) {
    if (reason != nullptr) {
      *reason = code;
    }
    return false;
  };
  if (!isActiveOnCurrentThread() || !contains(path)) {
    return fail("inactive_journal_or_path_outside_task_roots");
  }
  const auto found = receipts_.find(receiptKey(path));
  if (found == receipts_.end()) {
    return fail("missing_final_write_receipt");
  }
  const FinalWriteReceipt& receipt = found->second;
  const std::filesystem::path native = toNativeLongPath(path, false);
  std::error_code error;
  if (!std::filesystem::is_regular_file(native, error) || error) {
    return fail("missing_file_or_non_regular_final_write");
  }
  if (!expectedSha256.empty() && expectedSha256 != receipt.sha256) {
    return fail("receipt_sha_mismatch");
  }
  if (expectedSize != 0 && expectedSize != receipt.size) {
    return fail("receipt_size_mismatch");
  }
  const std::uintmax_t size = std::filesystem::file_size(native, error);
  if (error || size != receipt.size) {
    return fail("on_disk_size_changed");
  }
  const auto time = std::filesystem::last_write_time(native, error);
  if (error) {
    return fail("on_disk_mtime_unavailable");
  }
  const bool drifted = time != receipt.last_write_time;
  if (completeRecheck || drifted) {
    const auto start = std::chrono::steady_clock::now();
    std::ifstream in(native, std::ios::binary);
    Sha256 hasher;
    std::array<char, kCompareChunk> chunk{};
    std::uint64_t bytesRead = 0;
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      hasher.update(chunk.data(), got);
      bytesRead += got;
    }
    if (!in.eof() || bytesRead != receipt.size) {
      return fail("complete_recheck_read_failed");
    }
    if (hasher.finalizeHex() != receipt.sha256) {
      return fail("complete_recheck_sha_changed");
    }
    if (drifted) {
      const double seconds = base::time::secondsSince(start);
      std::ostringstream line;
      line << "stage=asset_final_write_provenance path_percent_encoded=" << store::percentEncodePath(path)
           << " mtime_delta_ns="
           << std::chrono::duration_cast<std::chrono::nanoseconds>(time - receipt.last_write_time).count()
           << " policy=full_sha256_fallback_on_mtime_drift hash_verified=1 bytes=" << bytesRead
           << " elapsed_seconds=" << seconds << '\n';
      std::clog << line.str();
    }
  }
  if (reason != nullptr) {
    reason->clear();
  }
  return true;
}

void requireNewTaskAssetPath(const std::filesystem::path& path) {
  AssetWriteJournal* journal = activeJournalFor(path);
  if (journal == nullptr) {
    return;
  }
  if (std::filesystem::exists(statusOf(path, "inspect new task asset"))) {
    throwAssetError("new task asset already exists: path_percent_encoded=", path);
  }
  journal->recordCreated(path);
}

void beforeWrite(const std::filesystem::path& target, const std::filesystem::path& temporaryPath,
                 std::span<const std::uint8_t> bytes) {
  AssetWriteJournal* journal = activeJournalFor(target);
  if (journal == nullptr) {
    return;
  }
  RASSERT(journal->contains(temporaryPath), 0xf8c972757fa26812ULL,
          "the temporary path lies outside the task's asset roots");
  const std::filesystem::file_status targetStatus = statusOf(target, "inspect immutable asset");
  if (std::filesystem::exists(targetStatus)) {
    if (targetStatus.type() != std::filesystem::file_type::regular) {
      throwAssetError("immutable asset conflict: path_percent_encoded=", target);
    }
    requireIdenticalFile(target, bytes);
  }
  journal->recordCreated(target);
  if (std::filesystem::exists(statusOf(temporaryPath, "inspect task temporary")) &&
      journal->createdSet_.count(absoluteNormal(temporaryPath).native()) == 0) {
    throwAssetError("task asset temporary path already exists: path_percent_encoded=", temporaryPath);
  }
  journal->recordCreated(temporaryPath);
}

bool isInActiveTaskRoots(const std::filesystem::path& path) { return activeJournalFor(path) != nullptr; }

void recordFinalWriteReceipt(const FinalWriteReceipt& receipt) {
  AssetWriteJournal* journal = activeJournalFor(receipt.path);
  if (journal != nullptr) {
    journal->receipts_.insert_or_assign(receiptKey(receipt.path), receipt);
  }
}

}  // namespace halvestra::fs
