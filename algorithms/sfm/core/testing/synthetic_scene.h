#pragma once

// Synthetic scenes for the structure-from-motion tests and benchmarks: cameras on an orbit around the
// scene or on an aerial grid, points in a ball, on relief ground or in a shell around everything (so
// fisheye lenses wider than 180 degrees see points behind their image plane), observations through the
// program's camera model with Gaussian pixel noise and gross outliers. Everything is drawn from one
// 64-bit seed with the kit's own generator, so a seed gives the same scene everywhere.
//
// Beyond the plain scene: several lenses (frame and fisheye) over the cameras, camera rigs (every camera
// position is a capture holding one image per role), multi-camera time series (every position is a fixed
// physical camera seen at several moments; part of the points exist at one moment only), square fiducial
// tags whose four corners are points of their own, and the degenerate cases SfM must survive: pure
// rotation, a planar scene, two clusters that share no point, duplicated images and a nominal focal
// length off by a factor (1.21 for a typical EXIF error). Images are numbered moment by moment, position
// by position, role by role; duplicates come last.
//
//   SyntheticSceneConfig config;
//   config.camera_count = 30;
//   config.projection = CentralCameraProjection::Equidistant;
//   config.field_of_view_degrees = 190.0;
//   config.point_layout = SyntheticPointLayout::Shell;
//   const SyntheticScene scene = makeSyntheticScene(config);

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/core/camera_model.h"

namespace halvestra::algorithms::sfm::testing {

enum class SyntheticCameraLayout {
  Orbit,         // a ring around the origin at varying heights, every camera looking at the origin
  Grid,          // a rectangular grid at a fixed altitude, looking straight down with a small tilt
  PureRotation,  // every camera at the origin, turning about the z axis (no baseline at all)
  TwoClusters,   // two orbits cluster_separation apart, each looking at its own ball of points; the
                 // clusters share no point
};

enum class SyntheticPointLayout {
  Default,  // Ball for Orbit and TwoClusters, Ground for Grid, Shell for PureRotation
  Ball,     // uniform in a ball of scene_radius around the origin (around each cluster's centre)
  Ground,   // uniform over the grid's footprint (plus a margin) with relief in z
  Shell,    // uniform in a shell of radii shell_inner_radius to shell_outer_radius around the origin
  Plane,    // Ground without relief for Grid; a disc of scene_radius in the plane z = 0 otherwise
};

// One lens: projection, field of view, image size and distortion.
struct SyntheticLens {
  CentralCameraProjection projection = CentralCameraProjection::Frame;  // lens kind
  double field_of_view_degrees = 60.0;  // full angle across the image width (frame), or of the image circle
  std::int32_t width = 1600;            // image width, pixels
  std::int32_t height = 1200;           // image height, pixels
  double principal_offset_x = 3.5;      // cx: principal point offset from the image centre, pixels
  double principal_offset_y = -2.25;    // cy
  double k1 = -0.02;                    // radial distortion r^2
  double k2 = 0.004;                    // radial distortion r^4
  double p1 = 2e-4;                     // decentring
  double p2 = -1e-4;                    // decentring
};

using Pose = std::array<double, kPoseValueCount>;  // [qw, qx, qy, qz, Cx, Cy, Cz], camera to world
using Point3 = std::array<double, 3>;

inline constexpr Pose kIdentityPose{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

// One role of a rig: its lens and where its camera sits in the rig frame (the frame of role 0).
struct SyntheticRigRole {
  std::uint32_t lens = 0;     // index into the scene's lenses
  Pose extrinsics = kIdentityPose;  // role camera -> rig frame: world pose = capture pose composed with it
};

struct SyntheticSceneConfig {
  SyntheticCameraLayout camera_layout = SyntheticCameraLayout::Orbit;   // where the cameras stand
  SyntheticPointLayout point_layout = SyntheticPointLayout::Default;    // where the points lie
  int camera_count = 30;                                                // number of cameras
  int point_count = 1000;                                               // points kept (each seen at least twice)
  CentralCameraProjection projection = CentralCameraProjection::Frame;  // lens kind of every camera
  double field_of_view_degrees = 60.0;  // full angle across the image width (frame), or of the fisheye image circle
  std::int32_t width = 1600;            // image width, pixels
  std::int32_t height = 1200;           // image height, pixels
  double principal_offset_x = 3.5;      // cx: principal point offset from the image centre, pixels
  double principal_offset_y = -2.25;    // cy
  double k1 = -0.02;                    // radial distortion of the shared calibration
  double k2 = 0.004;                    // radial distortion r^4
  double p1 = 2e-4;                     // decentring
  double p2 = -1e-4;                    // decentring
  double orbit_radius = 10.0;           // Orbit: distance of the ring from the z axis
  double orbit_height = 2.0;            // Orbit: amplitude of the height variation around the ring
  int grid_columns = 0;                 // Grid: cameras per row; 0 picks about sqrt(camera_count)
  double grid_spacing = 2.0;            // Grid: distance between neighbouring cameras
  double grid_altitude = 12.0;          // Grid: height of the cameras above the ground
  double grid_tilt_degrees = 3.0;       // Grid: largest random tilt off the nadir
  double scene_radius = 3.0;            // Ball: radius of the point ball
  double ground_relief = 1.0;           // Ground: points lie within +-relief of z = 0
  double shell_inner_radius = 15.0;     // Shell: inner radius
  double shell_outer_radius = 25.0;     // Shell: outer radius
  int min_observations = 2;             // a point is kept only when this many cameras see it
  double noise_sigma_pixels = 0.0;      // standard deviation of the Gaussian noise per pixel coordinate
  double outlier_fraction = 0.0;        // share of observations replaced by gross outliers
  double outlier_min_pixels = 20.0;     // an outlier lies at least this far from the true projection
  double outlier_max_pixels = 80.0;     // and at most this far
  std::uint64_t seed = 1;               // one seed for every random choice

  // Lenses, rigs and time series.
  std::vector<SyntheticLens> lenses;        // empty: one lens made of the fields above
  std::vector<std::uint32_t> camera_lens;   // lens of each camera position; empty: round robin (no rig)
  std::vector<SyntheticRigRole> rig_roles;  // non-empty: every position is a rig capture, one image a role
  int moment_count = 1;                     // > 1: positions are fixed cameras seen at every moment
  double moment_dynamic_point_fraction = 0.5;  // share of points that exist at one moment only

  // Fiducial tags and degenerate cases.
  int fiducial_tag_count = 0;               // square tags; each adds four corner points
  double fiducial_tag_size = 0.5;           // side of a tag, scene units
  double cluster_separation = 100.0;        // TwoClusters: distance between the two orbit centres
  double pure_rotation_step_degrees = 0.0;  // PureRotation: turn between cameras; 0: a third of the view
  std::vector<std::uint32_t> duplicated_images;  // images copied exactly (pose and observations) at the end
  double nominal_focal_scale = 1.0;         // the focal length a reconstruction starts from, over the true one
};

struct SyntheticObservation {
  std::uint32_t camera = 0;  // camera index
  std::uint32_t point = 0;   // point index
  double u = 0.0;            // observed pixel x (noise or outlier included)
  double v = 0.0;            // observed pixel y
  double true_u = 0.0;       // exact projection x
  double true_v = 0.0;       // exact projection y
  bool outlier = false;      // replaced by a gross outlier
};

struct SyntheticScene {
  CentralCameraCalibration calibration;            // the calibration of lens 0 (of every camera with one lens)
  std::vector<Pose> poses;                         // one per camera (image)
  std::vector<Point3> points;                      // world points
  std::vector<SyntheticObservation> observations;  // by point, then by camera; duplicates' at the end
  std::size_t outlier_count = 0;                   // observations marked outlier

  std::vector<CentralCameraCalibration> lens_calibrations;     // the true calibration of every lens
  std::vector<CentralCameraCalibration> nominal_calibrations;  // the same with f * nominal_focal_scale
  std::vector<std::uint32_t> image_lens;          // lens of every image
  std::vector<std::int32_t> image_position;       // camera position (rig capture, fixed camera) of every image
  std::vector<std::int32_t> image_role;           // rig role of every image; -1 without a rig
  std::vector<std::int32_t> image_moment;         // moment of every image; 0 without a time series
  std::vector<std::int32_t> image_duplicate_of;   // the image a duplicate copies; -1 for the others
  std::vector<Pose> capture_poses;                // pose of every position (rig frame of a capture)
  std::vector<std::int32_t> point_moment;         // the moment a point exists at; -1: at every moment
  std::vector<std::int32_t> point_cluster;        // TwoClusters: the cluster of every point; 0 otherwise
  std::vector<std::int32_t> point_tag;            // the fiducial tag a corner point belongs to; -1 otherwise
  std::vector<std::int32_t> point_corner;         // the corner index 0..3 within its tag; -1 otherwise
  int position_count = 0;                         // camera positions
  int role_count = 1;                             // images per position and moment (rig roles)
  int moment_count = 1;                           // moments
};

// The world pose of a rig role camera: the capture pose composed with the role's extrinsics.
Pose composeSyntheticPose(const Pose& capture, const Pose& extrinsics);

// Builds the scene; a configuration that cannot give point_count points seen min_observations times
// (after a generous number of candidates) is an assertion failure naming the counts.
SyntheticScene makeSyntheticScene(const SyntheticSceneConfig& config);

// A starting state for refinement: the scene's poses, points and intrinsics disturbed by random
// rotations, centre and point offsets and a focal scale, except for the cameras listed as exact.
struct SyntheticPerturbation {
  double rotation_degrees = 0.3;             // standard deviation of each rotation-vector component
  double centre_sigma = 0.05;                // standard deviation of each camera-centre coordinate
  double point_sigma = 0.05;                 // standard deviation of each point coordinate
  double focal_scale = 1.0;                  // initial focal = true focal * focal_scale
  std::vector<std::uint32_t> exact_cameras;  // cameras copied without disturbance
  std::uint64_t seed = 7;                    // one seed for every random choice
};

struct SyntheticEstimate {
  std::vector<Pose> poses;
  std::vector<Point3> points;
  FrameCalibrationParameters intrinsics{};
};

SyntheticEstimate perturbScene(const SyntheticScene& scene, const SyntheticPerturbation& perturbation);

// The scene's own values as an estimate.
SyntheticEstimate exactEstimate(const SyntheticScene& scene);

// Rotation helpers: quaternion [w, x, y, z] of a row-major rotation matrix, the matrix of a quaternion
// (normalised first), and the angle in degrees of the rotation between two quaternions.
std::array<double, 4> quaternionFromRotation(const std::array<double, 9>& rotation);
std::array<double, 9> rotationFromQuaternion(const std::array<double, 4>& quaternion);
double rotationAngleDegrees(const std::array<double, 4>& a, const std::array<double, 4>& b);
// The Hamilton product a * b of two quaternions [w, x, y, z] (not normalised).
std::array<double, 4> quaternionProduct(const std::array<double, 4>& a, const std::array<double, 4>& b);

// The kit's deterministic generator: SplitMix64 seeding of xoshiro256**, uniform doubles in [0, 1)
// from the top 53 bits, Gaussians by Box-Muller. Usable by tests that need their own draws.
class SceneRandom {
 public:
  explicit SceneRandom(std::uint64_t seed);
  std::uint64_t next();
  double uniform();                         // [0, 1)
  double uniform(double low, double high);  // [low, high)
  double gaussian();                        // standard normal

 private:
  std::array<std::uint64_t, 4> state_{};
  bool has_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace halvestra::algorithms::sfm::testing
