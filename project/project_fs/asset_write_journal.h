#pragma once

// The per-task asset write journal. While a journal is active on a thread, durable writes into its
// asset roots may create new files but never change an existing asset, every created file is recorded
// so that an uncommitted task leaves nothing behind (the destructor deletes them newest first), and each
// final file gets a receipt of size, SHA-256 and last write time against which the service verifies it
// before publishing. Without an active journal every hook does nothing.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvestra::fs {

struct FinalWriteReceipt {
  std::filesystem::path path;                         // the target the durable write received
  std::uint64_t size = 0;                             // bytes written
  std::string sha256;                                 // digest of the bytes
  std::filesystem::file_time_type last_write_time{};  // the file's time right after publication

  // A receipt of `path` as it is now; throws std::filesystem::filesystem_error when its last write time
  // cannot be read.
  static FinalWriteReceipt forFile(const std::filesystem::path& path, std::uint64_t size, std::string sha256);
};

// Shared between the service that creates it and the one journal that claims it; the journal only
// writes it.
struct AssetPublicationReceipt {
  std::atomic_flag claimed_ = ATOMIC_FLAG_INIT;      // set by the journal that takes the receipt
  std::atomic<bool> published{false};                // set when that journal commits
  std::vector<std::filesystem::path> created_paths;  // the journal's created files, moved here at commit
  std::vector<std::pair<std::filesystem::path, std::string>> prepared_publications;  // path, SHA-256
};

class AssetWriteJournal {
 public:
  using RemovalFailureCallback = std::function<void(const std::filesystem::path&, const std::error_code&)>;
  using RollbackSummaryCallback = std::function<void(std::uint64_t removed, std::uint64_t failed, double seconds)>;

  // Makes the journal active on the calling thread; there must be no other one, and at least one
  // non-empty root.
  AssetWriteJournal(std::vector<std::filesystem::path> assetRoots, RemovalFailureCallback removalFailure = {},
                    RollbackSummaryCallback rollbackSummary = {},
                    std::shared_ptr<AssetPublicationReceipt> publication = {});
  // Deactivates the journal and, unless it was committed, deletes the created files newest first.
  ~AssetWriteJournal();
  AssetWriteJournal(const AssetWriteJournal&) = delete;
  AssetWriteJournal& operator=(const AssetWriteJournal&) = delete;

  // Keeps the created files and hands them to the publication receipt. Idempotent.
  void commit();
  bool isActiveOnCurrentThread() const;
  // True when the path lies strictly inside one of the roots.
  bool contains(const std::filesystem::path& path) const;
  // Announces a file about to be published: its path and the digest of its bytes go to the receipt.
  void preparePublication(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
  // Proves that the file is the one this task wrote; on failure `reason` holds the failing check.
  bool verifyFinalWrite(const std::filesystem::path& path, const std::string& expectedSha256,
                        std::uint64_t expectedSize, bool completeRecheck, std::string* reason = nullptr) const;

  // The files recorded as created, in order of recording.
  const std::vector<std::filesystem::path>& createdPaths() const noexcept { return createdPaths_; }

 private:
  friend void requireNewTaskAssetPath(const std::filesystem::path& path);
  friend void beforeWrite(const std::filesystem::path& target, const std::filesystem::path& temporaryPath,
                          std::span<const std::uint8_t> bytes);
  friend void recordFinalWriteReceipt(const FinalWriteReceipt& receipt);
  friend AssetWriteJournal* activeJournalFor(const std::filesystem::path& path);

  void recordCreated(const std::filesystem::path& path);
  void rollback() noexcept;

  std::vector<std::filesystem::path> assetRoots_;
  std::vector<std::filesystem::path> createdPaths_;
  std::unordered_set<std::string> createdSet_;
  std::map<std::filesystem::path, FinalWriteReceipt> receipts_;
  RemovalFailureCallback removalFailure_;
  RollbackSummaryCallback rollbackSummary_;
  bool committed_ = false;
  std::shared_ptr<AssetPublicationReceipt> publication_;
};

// Hooks acting on the calling thread's active, uncommitted journal when it contains the path; they do
// nothing otherwise.

// The path must not exist yet ("new task asset already exists: path_percent_encoded=..."); records it.
void requireNewTaskAssetPath(const std::filesystem::path& path);

// Before a durable write: an existing target must hold exactly `bytes` ("immutable asset conflict:
// path_percent_encoded=..."), a temporary that exists must be this task's own ("task asset temporary path
// already exists: path_percent_encoded=..."); records both as created.
void beforeWrite(const std::filesystem::path& target, const std::filesystem::path& temporaryPath,
                 std::span<const std::uint8_t> bytes);

bool isInActiveTaskRoots(const std::filesystem::path& path);

// Stores the receipt of a published final file, replacing an earlier one of the same file.
void recordFinalWriteReceipt(const FinalWriteReceipt& receipt);

}  // namespace halvestra::fs
