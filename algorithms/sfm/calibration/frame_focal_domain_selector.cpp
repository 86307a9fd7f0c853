#include "algorithms/sfm/calibration/frame_focal_domain_selector.h"

#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <set>
#include <unordered_set>

#include "algorithms/sfm/core/sfm_log_line.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm {
namespace {

using focal_selection_detail::GeometryContentKey;
using focal_selection_detail::orderedGeometryKeyPair;

constexpr std::array<std::int32_t, 13> kFocalExponents{-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4};
constexpr std::uint64_t kMinimumEffectiveSupport = 200;
constexpr std::size_t kMaximumNaturalCorrespondences = 4000;
constexpr std::uint64_t kEvenFoldSalt = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kOddFoldSalt = 0xD1B54A32D192ED03ULL;
constexpr const char* kEligible = "ELIGIBLE_SPLIT_STABLE";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
         1e9;
}

struct FocalCorrespondence {
  geometry::Point2 first{};
  geometry::Point2 second{};
  CorrespondenceEvidence evidence;
};

struct FocalSet {
  std::vector<geometry::Point2> first;
  std::vector<geometry::Point2> second;
  std::vector<CorrespondenceEvidence> evidence;
};

FocalSet setOf(const std::vector<FocalCorrespondence>& records, std::size_t start, std::size_t step) {
  FocalSet set;
  for (std::size_t i = start; i < records.size(); i += step) {
    set.first.push_back(records[i].first);
    set.second.push_back(records[i].second);
    set.evidence.push_back(records[i].evidence);
  }
  return set;
}

std::size_t gridCell(double value, std::int32_t extent) {
  const double scaled = std::trunc(value * 8.0 / static_cast<double>(extent));
  return static_cast<std::size_t>(std::clamp(std::isfinite(scaled) ? scaled : 0.0, 0.0, 7.0));
}

FrameFocalPairEvidence evaluatePair(const PairwiseMatches& pair, const SfmKeypointMap& keypoints,
                                    const std::unordered_set<std::int32_t>& eligible, const GeometryKeySet& keys,
                                    const CentredFrameCamera& camera) {
  FrameFocalPairEvidence evidence;
  constexpr auto kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (pair.image_index_a > kIntMax || pair.image_index_b > kIntMax) {
    evidence.reason = "IMAGE_ID_OUT_OF_RANGE";
    return evidence;
  }
  evidence.image_a = static_cast<std::int32_t>(pair.image_index_a);
  evidence.image_b = static_cast<std::int32_t>(pair.image_index_b);
  evidence.match_count = static_cast<std::int32_t>(std::min<std::uint64_t>(pair.matches.size(), kIntMax));
  const std::uint64_t support = pair.effective_support != 0U ? pair.effective_support : pair.matches.size();
  if (!pair.verified || support < kMinimumEffectiveSupport || !eligible.contains(evidence.image_a) ||
      !eligible.contains(evidence.image_b)) {
    evidence.reason = "PAIR_NOT_ELIGIBLE";
    return evidence;
  }
  RASSERT(keys.geometry_keys.contains(evidence.image_a) && keys.geometry_keys.contains(evidence.image_b),
          0x0A020D64DC90288DULL, evidence.image_a, evidence.image_b);
  const GeometryContentKey& key_a = keys.geometry_keys.at(evidence.image_a);
  const GeometryContentKey& key_b = keys.geometry_keys.at(evidence.image_b);
  const bool a_first = !(key_b < key_a);

  std::vector<FocalCorrespondence> records;
  records.reserve(pair.matches.size());
  bool any_fiducial = false;
  for (const KeypointMatch& match : pair.matches) {
    const SfmKeypointCoordinate* a = findObservationKeypoint(keypoints, pair.image_index_a, match.keypoint_index_a);
    const SfmKeypointCoordinate* b = findObservationKeypoint(keypoints, pair.image_index_b, match.keypoint_index_b);
    RASSERT(a != nullptr && b != nullptr, 0x55EFA5C3A7B011A3ULL, evidence.image_a, evidence.image_b,
            match.keypoint_index_a, match.keypoint_index_b);
    const geometry::Point2 pa{a->first, a->second};
    const geometry::Point2 pb{b->first, b->second};
    records.push_back({a_first ? pa : pb, a_first ? pb : pa, match.evidence});
    any_fiducial = any_fiducial || match.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry;
  }
  std::sort(records.begin(), records.end(), [](const FocalCorrespondence& x, const FocalCorrespondence& y) {
    if (x.first[0] < y.first[0]) return true;
    if (y.first[0] < x.first[0]) return false;
    if (x.first[1] < y.first[1]) return true;
    if (y.first[1] < x.first[1]) return false;
    if (x.second[0] < y.second[0]) return true;
    if (y.second[0] < x.second[0]) return false;
    return x.second[1] < y.second[1];
  });
  if (records.size() > kMaximumNaturalCorrespondences && !any_fiducial) {
    std::vector<FocalCorrespondence> kept;
    kept.reserve(kMaximumNaturalCorrespondences);
    for (const std::size_t position : keptFocalCorrespondencePositions(records.size(), any_fiducial)) {
      kept.push_back(records[position]);
    }
    records = std::move(kept);
  }
  const FocalSet full = setOf(records, 0, 1);
  const FocalSet even = setOf(records, 0, 2);
  const FocalSet odd = setOf(records, 1, 2);
  const std::uint64_t seed = focal_selection_detail::geometryPairSeed(key_a, key_b);
  const auto estimate = [](const FocalSet& set, std::uint64_t set_seed) {
    geometry::FundamentalMatrixConfig config;
    config.threshold = 3.0;
    config.confidence = 0.999;
    config.seed = set_seed;
    config.maximum_iterations = 2000;
    config.minimum_sample_fiducial_groups = 0;
    config.minimum_inlier_fiducial_groups = 0;
    return geometry::estimateFundamentalMatrix(set.first, set.second, config, set.evidence);
  };
  const geometry::FundamentalMatrixResult full_fit = estimate(full, seed);
  const geometry::FundamentalMatrixResult even_fit = estimate(even, seed ^ kEvenFoldSalt);
  const geometry::FundamentalMatrixResult odd_fit = estimate(odd, seed ^ kOddFoldSalt);
  if (!full_fit.failure_reason.empty() || !even_fit.failure_reason.empty() || !odd_fit.failure_reason.empty()) {
    evidence.reason = "FUNDAMENTAL_ESTIMATION_FAILED";
    return evidence;
  }
  RASSERT(full_fit.inlier_mask.size() == full.first.size(), 0x55E7C5403B58590AULL, full_fit.inlier_mask.size(),
          full.first.size());
  const double support_weight =
      full_fit.inlier_weight > 0.0 ? full_fit.inlier_weight : static_cast<double>(full_fit.inlier_count);
  evidence.inliers = static_cast<std::int32_t>(std::min(support_weight, 2147483647.0));
  evidence.inlier_fraction = full_fit.inlier_weight_ratio > 0.0 ? full_fit.inlier_weight_ratio : full_fit.inlier_ratio;
  std::set<std::size_t> cells_first;
  std::set<std::size_t> cells_second;
  for (std::size_t i = 0; i < full.first.size(); ++i) {
    if (full_fit.inlier_mask[i] != 0U) {
      cells_first.insert(gridCell(full.first[i][1], camera.height) * 8 + gridCell(full.first[i][0], camera.width));
      cells_second.insert(gridCell(full.second[i][1], camera.height) * 8 + gridCell(full.second[i][0], camera.width));
    }
  }
  evidence.coverage = static_cast<double>(std::min(cells_first.size(), cells_second.size())) / 64.0;

  const FrameFocalCurve full_curve = evaluateFrameFocalCurve(full_fit.fundamental, camera);
  const FrameFocalCurve even_curve = evaluateFrameFocalCurve(even_fit.fundamental, camera);
  const FrameFocalCurve odd_curve = evaluateFrameFocalCurve(odd_fit.fundamental, camera);
  if (!full_curve.valid || !even_curve.valid || !odd_curve.valid) {
    evidence.reason = "FOCAL_CURVE_INVALID";
    return evidence;
  }
  evidence.full_exponent = full_curve.best_exponent;
  evidence.even_exponent = even_curve.best_exponent;
  evidence.odd_exponent = odd_curve.best_exponent;
  evidence.margin = full_curve.margin;
  evidence.reason = splitStableVerdict(evidence);
  return evidence;
}

}  // namespace

const char* splitStableVerdict(const FrameFocalPairEvidence& evidence) {
  const std::int32_t highest = std::max({evidence.full_exponent, evidence.even_exponent, evidence.odd_exponent});
  const std::int32_t lowest = std::min({evidence.full_exponent, evidence.even_exponent, evidence.odd_exponent});
  const bool stable = evidence.inliers >= 200 && evidence.inlier_fraction >= 0.5 && evidence.coverage >= 0.125 &&
                      evidence.full_exponent >= -7 && evidence.full_exponent <= 3 && highest - lowest <= 1;
  return stable ? kEligible : "UNSTABLE_OR_WEAK_FOCAL_EVIDENCE";
}

std::vector<std::size_t> keptFocalCorrespondencePositions(std::size_t count, bool any_fiducial) {
  std::vector<std::size_t> kept;
  if (count <= kMaximumNaturalCorrespondences || any_fiducial) {
    kept.resize(count);
    std::iota(kept.begin(), kept.end(), std::size_t{0});
    return kept;
  }
  kept.reserve(kMaximumNaturalCorrespondences);
  const auto n = static_cast<std::uint64_t>(count);
  for (std::uint64_t i = 0; i < kMaximumNaturalCorrespondences; ++i) {
    kept.push_back(static_cast<std::size_t>(i * (n - 1) / (kMaximumNaturalCorrespondences - 1)));
  }
  return kept;
}

FrameFocalCurve evaluateFrameFocalCurve(const std::array<double, 9>& fundamental, const CentredFrameCamera& camera) {
  const Eigen::Matrix3d f = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(fundamental.data());
  std::vector<std::pair<double, std::int32_t>> scores;
  scores.reserve(kFocalExponents.size());
  for (const std::int32_t exponent : kFocalExponents) {
    const double s = std::pow(1.1, exponent);
    Eigen::Matrix3d k;
    k << (camera.f + camera.b1) * s, camera.b2, camera.width * 0.5 + camera.cx, 0.0, camera.f * s,
        camera.height * 0.5 + camera.cy, 0.0, 0.0, 1.0;
    const Eigen::Matrix3d e = (k.transpose() * f) * k;
    double score = std::numeric_limits<double>::quiet_NaN();
    if (e.allFinite()) {
      const Eigen::Vector3d sigma = Eigen::JacobiSVD<Eigen::Matrix3d>(e).singularValues();
      score = std::pow(sigma[2] / (sigma[1] + 1e-30), 2.0) +
              std::pow((sigma[0] - sigma[1]) / (sigma[0] + sigma[1] + 1e-30), 2.0);
    }
    if (!std::isfinite(score)) {
      return {};
    }
    scores.emplace_back(score, exponent);
  }
  std::sort(scores.begin(), scores.end());
  RASSERT(scores.size() >= 2U, 0x55EFA2354986D228ULL, scores.size(), camera.f, camera.width, camera.height);
  std::vector<double> values;
  for (const auto& [score, exponent] : scores) {
    values.push_back(score);
  }
  std::sort(values.begin(), values.end());
  const double median = values[values.size() / 2];
  return {true, scores[0].second, (scores[1].first - scores[0].first) / (median + 1e-30)};
}

GeometryKeySet buildGeometryKeys(const std::vector<std::int32_t>& image_ids, const SfmKeypointMap& keypoints,
                                 std::uint64_t canonical_image_count) {
  const std::unordered_set<std::int32_t> input_ids(image_ids.begin(), image_ids.end());
  RASSERT(input_ids.size() == image_ids.size() &&
              std::all_of(image_ids.cbegin(), image_ids.cend(),
                          [&](const int id) { return id >= 0 && static_cast<std::size_t>(id) < canonical_image_count; }),
          0x009FED3BA4A4AA7DULL, input_ids.size(), image_ids.size(), canonical_image_count);
  GeometryKeySet set;
  set.geometry_keys.reserve(image_ids.size());
  std::set<GeometryContentKey> distinct;
  for (const std::int32_t id : image_ids) {
    if (!focal_selection_detail::hasGeometryContent(keypoints, id)) {
      continue;
    }
    const GeometryContentKey key = focal_selection_detail::geometryContentKey(keypoints, id);
    set.geometry_images.push_back(id);
    set.geometry_keys.emplace(id, key);
    distinct.insert(key);
  }
  set.unique = distinct.size() == set.geometry_keys.size();
  sfmLogLine(std::cout) << "[frame-focal-domain-identity] input_images=" << image_ids.size()
                        << " geometry_images=" << set.geometry_images.size()
                        << " zero_keypoint_images=" << image_ids.size() - set.geometry_images.size()
                        << " action=exclude_empty_from_scout_only preserve_image_ids=1 seed=2391\n";
  return set;
}

FrameFocalDomainSelection assembleSplitStableFrameFocalDomainsImpl(
    const std::vector<std::int32_t>& image_ids, const std::vector<FrameFocalPairEvidence>& evidence,
    const std::unordered_map<std::int32_t, GeometryContentKey>& geometry_keys, const CovisibilityReport& covisibility,
    std::uint64_t requested_domains, std::uint64_t maximum_cameras) {
  RASSERT(requested_domains >= 1U && requested_domains <= 3U && maximum_cameras == 8U &&
              geometry_keys.size() == image_ids.size() &&
              covisibility.raw_support.size() == covisibility.image_count * covisibility.image_count,
          0x74DF8A806DC60E0BULL, requested_domains, maximum_cameras, geometry_keys.size(), image_ids.size(),
          covisibility.raw_support.size(), covisibility.image_count);
  const auto start = std::chrono::steady_clock::now();
  FrameFocalDomainSelection result;
  result.evidence = evidence;

  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    if (evidence[i].reason == kEligible) {
      const FrameFocalPairEvidence& pair = evidence[i];
      RASSERT(geometry_keys.contains(pair.image_a) && geometry_keys.contains(pair.image_b), 0x0D8BFE8AFE49A775ULL,
              pair.image_a, pair.image_b);
      ranked.push_back(i);
    }
  }
  const auto key_pair = [&](const FrameFocalPairEvidence& pair) {
    return orderedGeometryKeyPair(geometry_keys.at(pair.image_a), geometry_keys.at(pair.image_b));
  };
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t x, std::size_t y) {
    const FrameFocalPairEvidence& p = evidence[x];
    const FrameFocalPairEvidence& q = evidence[y];
    if (p.margin != q.margin) return p.margin > q.margin;
    if (p.coverage != q.coverage) return p.coverage > q.coverage;
    if (p.inliers != q.inliers) return p.inliers > q.inliers;
    return key_pair(p) < key_pair(q);
  });

  const auto covisible = [&](std::int32_t first, std::int32_t second) {
    RASSERT(first >= 0 && second >= 0 && static_cast<std::size_t>(first) < covisibility.image_count &&
                static_cast<std::size_t>(second) < covisibility.image_count,
            0x303047E9D9B71F3EULL, first, second, covisibility.image_count);
    return covisibility.raw_support.at(static_cast<std::uint64_t>(first) * covisibility.image_count +
                                       static_cast<std::uint64_t>(second));
  };
  std::unordered_set<std::int32_t> used;
  for (const std::size_t index : ranked) {
    if (result.domains.size() >= requested_domains) {
      break;
    }
    const FrameFocalPairEvidence& seed = evidence[index];
    if (used.contains(seed.image_a) || used.contains(seed.image_b)) {
      continue;
    }
    std::vector<std::int32_t> domain{seed.image_a, seed.image_b};
    const auto in_domain = [&domain](std::int32_t c) { return std::find(domain.begin(), domain.end(), c) != domain.end(); };
    for (const std::int32_t anchor : {seed.image_a, seed.image_b}) {
      std::vector<std::int32_t> candidates;
      for (const std::int32_t c : image_ids) {
        if (!used.contains(c) && !in_domain(c) && covisible(anchor, c) > 0U) {
          candidates.push_back(c);
        }
      }
      std::stable_sort(candidates.begin(), candidates.end(), [&](std::int32_t x, std::int32_t y) {
        const std::uint64_t cx = covisible(anchor, x);
        const std::uint64_t cy = covisible(anchor, y);
        if (cx != cy) return cx > cy;
        return geometry_keys.at(x) < geometry_keys.at(y);
      });
      for (std::size_t i = 0; i < candidates.size() && i < 2; ++i) {
        domain.push_back(candidates[i]);
      }
    }
    while (domain.size() < maximum_cameras) {
      std::int32_t best = -1;
      std::uint64_t best_sum = 0;
      for (const std::int32_t c : image_ids) {
        if (used.contains(c) || in_domain(c)) {
          continue;
        }
        std::uint64_t sum = 0;
        for (const std::int32_t m : domain) {
          sum += covisible(c, m);
        }
        if (sum > best_sum || (sum == best_sum && sum > 0U && best >= 0 && geometry_keys.at(c) < geometry_keys.at(best))) {
          best = c;
          best_sum = sum;
        }
      }
      if (best < 0 || best_sum == 0U) {
        break;
      }
      domain.push_back(best);
    }
    std::sort(domain.begin(), domain.end());
    domain.erase(std::unique(domain.begin(), domain.end()), domain.end());
    if (domain.size() != maximum_cameras) {
      continue;
    }
    used.insert(domain.begin(), domain.end());
    {
      SfmLogLine line(std::cout);
      line << "[frame-focal-domain-selector] domain_index=" << result.domains.size() << " seed_pair=" << seed.image_a
           << ',' << seed.image_b << " seed_full_exponent=" << seed.full_exponent
           << " seed_even_exponent=" << seed.even_exponent << " seed_odd_exponent=" << seed.odd_exponent
           << " seed_margin=" << seed.margin << " seed_coverage=" << seed.coverage
           << " seed_inliers=" << seed.inliers << " image_ids=";
      for (std::size_t i = 0; i < domain.size(); ++i) {
        line << (i == 0 ? "" : ",") << domain[i];
      }
      line << " expansion=seed_plus_two_a_plus_two_b_plus_two_union tie_break=geometry_content_identity seed=2391\n";
    }
    result.domains.push_back(std::move(domain));
    result.seed_pairs.emplace_back(seed.image_a, seed.image_b);
  }
  result.success = result.domains.size() == requested_domains;
  result.reason = result.success ? "SPLIT_STABLE_FRAME_DOMAINS_SELECTED" : "INSUFFICIENT_SPLIT_STABLE_FRAME_DOMAINS";
  result.elapsed_seconds = secondsSince(start);
  sfmLogLine(std::cout) << "[frame-focal-domain-assembly] RESULT success=" << (result.success ? 1 : 0)
                        << " reason=" << result.reason << " selected_domains=" << result.domains.size()
                        << " requested_domains=" << requested_domains << " eligible_pairs=" << ranked.size()
                        << " input_pairs=" << evidence.size() << " elapsed_seconds=" << result.elapsed_seconds
                        << " tie_break=geometry_content_identity seed=2391\n";
  return result;
}

FrameFocalDomainSelection selectSplitStableFrameFocalDomains(const std::vector<std::int32_t>& image_ids,
                                                             const std::vector<PairwiseMatches>& pairs,
                                                             const SfmKeypointMap& keypoints,
                                                             const CovisibilityReport& covisibility,
                                                             const SfmCalibrationState& calibration_state,
                                                             std::int32_t group_id, std::uint64_t requested_domains,
                                                             std::uint64_t maximum_cameras) {
  const auto start = std::chrono::steady_clock::now();
  RASSERT(requested_domains >= 1U && requested_domains <= 3U && maximum_cameras == 8U && !image_ids.empty() &&
              covisibility.raw_support.size() == covisibility.image_count * covisibility.image_count,
          0x657AAEF75BB67553ULL, requested_domains, maximum_cameras, image_ids.size(), covisibility.raw_support.size(),
          covisibility.image_count);
  sfmLogLine(std::cout) << "[frame-focal-domain-selector] START images=" << image_ids.size()
                        << " input_pairs=" << pairs.size() << " requested_domains=" << requested_domains
                        << " maximum_cameras=" << maximum_cameras
                        << " folds=full_even_odd score=essential_singular_defect_margin"
                        << " expansion=seed_plus_two_a_plus_two_b_plus_two_union"
                        << " tie_break=geometry_content_identity seed=2391\n";
  const auto group = std::find_if(calibration_state.groups.cbegin(), calibration_state.groups.cend(),
                                  [group_id](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
  RASSERT(group != calibration_state.groups.cend() && group->calibration.projection == CentralCameraProjection::Frame,
          0x27720DAAE1CF3D62ULL, group_id, calibration_state.groups.size(),
          group == calibration_state.groups.cend() ? -1 : static_cast<std::int64_t>(group->calibration.projection));
  CentredFrameCamera camera = group->calibration;
  camera.cx -= 0.5 * camera.width;
  camera.cy -= 0.5 * camera.height;
  const std::unordered_set<std::int32_t> eligible(image_ids.begin(), image_ids.end());
  RASSERT(eligible.size() == image_ids.size(), 0x2BBD228A7BDF06F7ULL, eligible.size(), image_ids.size());
  const GeometryKeySet keys = buildGeometryKeys(image_ids, keypoints, covisibility.image_count);
  if (!keys.unique) {
    FrameFocalDomainSelection refused;
    refused.reason = "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY";
    refused.elapsed_seconds = secondsSince(start);
    sfmLogLine(std::cout) << "[frame-focal-domain-selector] RESULT success=0 reason=" << refused.reason
                          << " unique_geometry_keys=ambiguous images=" << keys.geometry_images.size()
                          << " action=keep_initial_focal elapsed_seconds=" << refused.elapsed_seconds
                          << " deterministic_seed=2391\n";
    return refused;
  }
  std::vector<FrameFocalPairEvidence> evidence;
  evidence.reserve(pairs.size());
  for (const PairwiseMatches& pair : pairs) {
    evidence.push_back(evaluatePair(pair, keypoints, eligible, keys, camera));
  }
  FrameFocalDomainSelection result = assembleSplitStableFrameFocalDomainsImpl(
      keys.geometry_images, evidence, keys.geometry_keys, covisibility, requested_domains, maximum_cameras);
  result.elapsed_seconds = secondsSince(start);
  const auto eligible_pairs = std::count_if(result.evidence.begin(), result.evidence.end(),
                                            [](const FrameFocalPairEvidence& e) { return e.reason == kEligible; });
  sfmLogLine(std::cout) << "[frame-focal-domain-selector] RESULT success=" << (result.success ? 1 : 0)
                        << " reason=" << result.reason << " selected_domains=" << result.domains.size()
                        << " requested_domains=" << requested_domains << " eligible_pairs=" << eligible_pairs
                        << " input_pairs=" << pairs.size() << " elapsed_seconds=" << result.elapsed_seconds
                        << " tie_break=geometry_content_identity seed=2391\n";
  return result;
}

}  // namespace halvestra::algorithms::sfm
