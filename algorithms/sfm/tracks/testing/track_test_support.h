#pragma once

// Small builders for track tests: matches, pairs and observations written compactly, the lines the SfM
// log delivers during a test, and a console that swallows them when a test writes thousands.

#include <iostream>
#include <mutex>
#include <regex>
#include <streambuf>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/tracks/track_builder.h"

namespace halvestra::algorithms::sfm::testing {

inline KeypointMatch match(std::size_t row_a, std::size_t row_b, float distance = 0.0F) {
  KeypointMatch result;
  result.keypoint_index_a = row_a;
  result.keypoint_index_b = row_b;
  result.distance = distance;
  return result;
}

inline PairwiseMatches pair(std::size_t image_a, std::size_t image_b, std::vector<KeypointMatch> matches,
                            bool verified = true) {
  PairwiseMatches result;
  result.image_index_a = image_a;
  result.image_index_b = image_b;
  result.matches = std::move(matches);
  result.verified = verified;
  return result;
}

inline std::vector<Observation> observations(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> list) {
  std::vector<Observation> result;
  for (const auto& [image, row] : list) {
    result.push_back({image, row});
  }
  return result;
}

inline std::vector<std::vector<Observation>> observationLists(const std::vector<Track>& tracks) {
  std::vector<std::vector<Observation>> result;
  for (const Track& track : tracks) {
    result.push_back(track.observations);
  }
  return result;
}

// The SfM log lines delivered while the object lives.
class CapturedLog {
 public:
  CapturedLog() : scope_([this](std::string_view text) { lines_.emplace_back(text); }) {}

  const std::vector<std::string>& lines() const { return lines_; }

  // The lines that start with prefix.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> result;
    for (const std::string& line : lines_) {
      if (line.rfind(prefix, 0) == 0) {
        result.push_back(line);
      }
    }
    return result;
  }

  // The lines with every elapsed time written as "elapsed_ms=T", so they can be compared exactly.
  std::vector<std::string> linesWithoutTimes() const {
    static const std::regex elapsed("elapsed_ms=-?[0-9]+");
    std::vector<std::string> result;
    for (const std::string& line : lines_) {
      result.push_back(std::regex_replace(line, elapsed, "elapsed_ms=T"));
    }
    return result;
  }

 private:
  std::vector<std::string> lines_;
  ScopedSfmLogCapture scope_;
};

// Sends standard output and standard error nowhere while the object lives.
class SilencedConsole {
 public:
  SilencedConsole() : out_(std::cout.rdbuf(&null_)), err_(std::cerr.rdbuf(&null_)) {}
  ~SilencedConsole() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  SilencedConsole(const SilencedConsole&) = delete;
  SilencedConsole& operator=(const SilencedConsole&) = delete;

 private:
  class NullBuffer : public std::streambuf {
   protected:
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    int_type overflow(int_type character) override { return traits_type::not_eof(character); }
  };
  NullBuffer null_;
  std::streambuf* out_;
  std::streambuf* err_;
};

}  // namespace halvestra::algorithms::sfm::testing
