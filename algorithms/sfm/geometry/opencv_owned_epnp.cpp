#include "algorithms/sfm/geometry/opencv_owned_epnp.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/core_c.h>

#include <algorithm>
#include <cmath>

#include "base/core/rassert.h"

namespace halvestra::algorithms::sfm::geometry {
namespace {

constexpr int kCount = OpenCvOwnedEpnp::kNumberOfCorrespondences;

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double dist2(const double* a, const double* b) {
  return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

template <class T>
void readCamera(const cv::Mat& camera_matrix, double* principal_u, double* principal_v, double* focal_u,
                double* focal_v) {
  *principal_u = camera_matrix.at<T>(0, 2);
  *principal_v = camera_matrix.at<T>(1, 2);
  *focal_u = camera_matrix.at<T>(0, 0);
  *focal_v = camera_matrix.at<T>(1, 1);
}

// Point i of a continuous point array of either precision, widened to double.
template <int Dimensions>
std::array<double, Dimensions> readPoint(const cv::Mat& points, int i) {
  std::array<double, Dimensions> point{};
  for (int c = 0; c < Dimensions; ++c) {
    point[static_cast<std::size_t>(c)] = points.depth() == CV_32F
                                             ? static_cast<double>(points.ptr<float>()[i * Dimensions + c])
                                             : points.ptr<double>()[i * Dimensions + c];
  }
  return point;
}

// Least squares by SVD over some columns of L_6x10 (one approximation of the weights).
template <std::size_t Columns>
std::array<double, Columns> solveColumns(const double* l_6x10, double* rho, const std::array<int, Columns>& columns) {
  double subset[6 * Columns];
  std::array<double, Columns> solution{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t c = 0; c < Columns; ++c) {
      subset[i * Columns + c] = l_6x10[i * 10 + static_cast<std::size_t>(columns[c])];
    }
  }
  CvMat subset_header = cvMat(6, static_cast<int>(Columns), CV_64F, subset);
  CvMat rho_header = cvMat(6, 1, CV_64F, rho);
  CvMat solution_header = cvMat(static_cast<int>(Columns), 1, CV_64F, solution.data());
  cvSolve(&subset_header, &rho_header, &solution_header, CV_SVD);
  return solution;
}

// beta0 and beta1 of the second and third approximations from the solved products b00, b01, b11.
void firstTwoBetas(double b00, double b01, double b11, double* betas) {
  if (b00 < 0) {
    betas[0] = std::sqrt(-b00);
    betas[1] = (b11 < 0) ? std::sqrt(-b11) : 0.0;
  } else {
    betas[0] = std::sqrt(b00);
    betas[1] = (b11 > 0) ? std::sqrt(b11) : 0.0;
  }
  if (b01 < 0) {
    betas[0] = -betas[0];
  }
}

}  // namespace

OpenCvOwnedEpnp::OpenCvOwnedEpnp(const cv::Mat& camera_matrix, const cv::Mat& object_points,
                                 const cv::Mat& input_image_points) {
  if (camera_matrix.depth() == CV_32F) {
    readCamera<float>(camera_matrix, &principal_u, &principal_v, &focal_u, &focal_v);
  } else {
    readCamera<double>(camera_matrix, &principal_u, &principal_v, &focal_u, &focal_v);
  }
  const int input_correspondences =
      std::max(object_points.checkVector(3, CV_32F), object_points.checkVector(3, CV_64F));
  RASSERT(input_correspondences == kNumberOfCorrespondences, 0x0f6c2a91d7e4b358ULL, input_correspondences);
  const int image_correspondences =
      std::max(input_image_points.checkVector(2, CV_32F), input_image_points.checkVector(2, CV_64F));
  RASSERT(image_correspondences == kNumberOfCorrespondences && object_points.isContinuous() &&
              input_image_points.isContinuous(),
          0xa4e9c1358b27d06fULL, image_correspondences);
  for (int i = 0; i < kCount; ++i) {
    const std::array<double, 3> world = readPoint<3>(object_points, i);
    const std::array<double, 2> image = readPoint<2>(input_image_points, i);
    for (std::size_t c = 0; c < 3; ++c) {
      world_points[i][c] = world[c];
    }
    image_points[i][0] = image[0] * focal_u + principal_u;
    image_points[i][1] = image[1] * focal_v + principal_v;
  }
}

void OpenCvOwnedEpnp::chooseControlPoints() {
  double* centroid = world_control_points[0];
  centroid[0] = centroid[1] = centroid[2] = 0.0;
  for (int i = 0; i < correspondence_count; ++i) {
    for (int j = 0; j < 3; ++j) {
      centroid[j] += world_points[i][j];
    }
  }
  for (int j = 0; j < 3; ++j) {
    centroid[j] /= correspondence_count;
  }

  // The other three from the principal directions of the centred points.
  double centred[kCount * 3];
  double product[3 * 3];
  double singular_values[3];
  double directions[3 * 3];
  for (int i = 0; i < correspondence_count; ++i) {
    for (int j = 0; j < 3; ++j) {
      centred[3 * i + j] = world_points[i][j] - centroid[j];
    }
  }
  const cv::Mat centred_header(kCount, 3, CV_64F, centred);
  cv::Mat product_header(3, 3, CV_64F, product);
  cv::mulTransposed(centred_header, product_header, true);
  RASSERT(product_header.data == reinterpret_cast<uchar*>(product), 0x3b07f9e2c5d1a486ULL);
  CvMat product_c = cvMat(3, 3, CV_64F, product);
  CvMat singular_values_c = cvMat(3, 1, CV_64F, singular_values);
  CvMat directions_c = cvMat(3, 3, CV_64F, directions);
  cvSVD(&product_c, &singular_values_c, &directions_c, nullptr, CV_SVD_MODIFY_A | CV_SVD_U_T);
  for (int i = 1; i < 4; ++i) {
    const double k = std::sqrt(singular_values[i - 1] / correspondence_count);
    for (int j = 0; j < 3; ++j) {
      world_control_points[i][j] = centroid[j] + k * directions[3 * (i - 1) + j];
    }
  }
}

void OpenCvOwnedEpnp::computeBarycentricCoordinates() {
  double cc[3 * 3];
  double cc_inverse[3 * 3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 1; j < 4; ++j) {
      cc[3 * i + j - 1] = world_control_points[j][i] - world_control_points[0][i];
    }
  }
  CvMat cc_c = cvMat(3, 3, CV_64F, cc);
  CvMat cc_inverse_c = cvMat(3, 3, CV_64F, cc_inverse);
  cvInvert(&cc_c, &cc_inverse_c, CV_SVD);
  const double* ci = cc_inverse;
  const double* c0 = world_control_points[0];
  for (int i = 0; i < correspondence_count; ++i) {
    const double* p = world_points[i];
    double* a = barycentric[i];
    for (int j = 0; j < 3; ++j) {
      a[1 + j] = ci[3 * j] * (p[0] - c0[0]) + ci[3 * j + 1] * (p[1] - c0[1]) + ci[3 * j + 2] * (p[2] - c0[2]);
    }
    a[0] = 1.0 - a[1] - a[2] - a[3];
  }
}

void OpenCvOwnedEpnp::estimateRotationAndTranslation(Rotation& rotation, std::array<double, 3>& translation) {
  double camera_centroid[3] = {0.0, 0.0, 0.0};
  double world_centroid[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < correspondence_count; ++i) {
    for (int j = 0; j < 3; ++j) {
      camera_centroid[j] += camera_points[i][j];
      world_centroid[j] += world_points[i][j];
    }
  }
  for (int j = 0; j < 3; ++j) {
    camera_centroid[j] /= correspondence_count;
    world_centroid[j] /= correspondence_count;
  }

  double abt[3 * 3] = {};
  double abt_d[3];
  double abt_u[3 * 3];
  double abt_v[3 * 3];
  for (int i = 0; i < correspondence_count; ++i) {
    const double* pc = camera_points[i];
    const double* pw = world_points[i];
    for (int j = 0; j < 3; ++j) {
      abt[3 * j] += (pc[j] - camera_centroid[j]) * (pw[0] - world_centroid[0]);
      abt[3 * j + 1] += (pc[j] - camera_centroid[j]) * (pw[1] - world_centroid[1]);
      abt[3 * j + 2] += (pc[j] - camera_centroid[j]) * (pw[2] - world_centroid[2]);
    }
  }
  CvMat abt_c = cvMat(3, 3, CV_64F, abt);
  CvMat abt_d_c = cvMat(3, 1, CV_64F, abt_d);
  CvMat abt_u_c = cvMat(3, 3, CV_64F, abt_u);
  CvMat abt_v_c = cvMat(3, 3, CV_64F, abt_v);
  cvSVD(&abt_c, &abt_d_c, &abt_u_c, &abt_v_c, CV_SVD_MODIFY_A);

  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      rotation[i][j] = dot(abt_u + 3 * i, abt_v + 3 * j);
    }
  }
  const Rotation& r = rotation;
  const double det = r[0][0] * r[1][1] * r[2][2] + r[0][1] * r[1][2] * r[2][0] + r[0][2] * r[1][0] * r[2][1] -
                     r[0][2] * r[1][1] * r[2][0] - r[0][1] * r[1][0] * r[2][2] - r[0][0] * r[1][2] * r[2][1];
  if (det < 0) {
    rotation[2][0] = -rotation[2][0];
    rotation[2][1] = -rotation[2][1];
    rotation[2][2] = -rotation[2][2];
  }
  for (std::size_t i = 0; i < 3; ++i) {
    translation[i] = camera_centroid[i] - dot(rotation[i].data(), world_centroid);
  }
}

double OpenCvOwnedEpnp::reprojectionError(const Rotation& rotation, const std::array<double, 3>& translation) const {
  double sum = 0.0;
  for (int i = 0; i < correspondence_count; ++i) {
    const double* pw = world_points[i];
    const double xc = dot(rotation[0].data(), pw) + translation[0];
    const double yc = dot(rotation[1].data(), pw) + translation[1];
    const double inverse_zc = 1.0 / (dot(rotation[2].data(), pw) + translation[2]);
    const double ue = principal_u + focal_u * xc * inverse_zc;
    const double ve = principal_v + focal_v * yc * inverse_zc;
    const double u = image_points[i][0];
    const double v = image_points[i][1];
    sum += std::sqrt((u - ue) * (u - ue) + (v - ve) * (v - ve));
  }
  return sum / correspondence_count;
}

double OpenCvOwnedEpnp::computeRotationAndTranslation(const double* null_space_rows, const double* betas,
                                                      Rotation& rotation, std::array<double, 3>& translation) {
  for (int i = 0; i < 4; ++i) {
    camera_control_points[i][0] = camera_control_points[i][1] = camera_control_points[i][2] = 0.0;
  }
  for (int i = 0; i < 4; ++i) {
    const double* v = null_space_rows + 12 * (11 - i);
    for (int j = 0; j < 4; ++j) {
      for (int k = 0; k < 3; ++k) {
        camera_control_points[j][k] += betas[i] * v[3 * j + k];
      }
    }
  }
  for (int i = 0; i < correspondence_count; ++i) {
    const double* a = barycentric[i];
    for (int j = 0; j < 3; ++j) {
      camera_points[i][j] = a[0] * camera_control_points[0][j] + a[1] * camera_control_points[1][j] +
                            a[2] * camera_control_points[2][j] + a[3] * camera_control_points[3][j];
    }
  }
  // The solution in front of the camera.
  if (camera_points[0][2] < 0.0) {
    for (auto& point : camera_control_points) {
      for (double& value : point) {
        value = -value;
      }
    }
    for (auto& point : camera_points) {
      for (double& value : point) {
        value = -value;
      }
    }
  }
  estimateRotationAndTranslation(rotation, translation);
  return reprojectionError(rotation, translation);
}

void OpenCvOwnedEpnp::gaussNewton(const double* l_6x10, const double* rho, double* betas) {
  constexpr int kIterations = 5;
  double a[6 * 4];
  double b[6];
  double x[4] = {};
  cv::Mat a_header(6, 4, CV_64F, a);
  cv::Mat b_header(6, 1, CV_64F, b);
  cv::Mat x_header(4, 1, CV_64F, x);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    for (int i = 0; i < 6; ++i) {
      const double* l = l_6x10 + i * 10;
      double* row = a + i * 4;
      row[0] = 2 * l[0] * betas[0] + l[1] * betas[1] + l[3] * betas[2] + l[6] * betas[3];
      row[1] = l[1] * betas[0] + 2 * l[2] * betas[1] + l[4] * betas[2] + l[7] * betas[3];
      row[2] = l[3] * betas[0] + l[4] * betas[1] + 2 * l[5] * betas[2] + l[8] * betas[3];
      row[3] = l[6] * betas[0] + l[7] * betas[1] + l[8] * betas[2] + 2 * l[9] * betas[3];
      b[i] = rho[i] - (l[0] * betas[0] * betas[0] + l[1] * betas[0] * betas[1] + l[2] * betas[1] * betas[1] +
                       l[3] * betas[0] * betas[2] + l[4] * betas[1] * betas[2] + l[5] * betas[2] * betas[2] +
                       l[6] * betas[0] * betas[3] + l[7] * betas[1] * betas[3] + l[8] * betas[2] * betas[3] +
                       l[9] * betas[3] * betas[3]);
    }
    qr_solve(a_header, b_header, x_header);
    for (int i = 0; i < 4; ++i) {
      betas[i] += x[i];
    }
  }
}

void OpenCvOwnedEpnp::qr_solve(cv::Mat& A, cv::Mat& b, cv::Mat& X) {
  const int nr = A.rows;
  const int nc = A.cols;
  if (nc <= 0 || nr <= 0) {
    return;
  }
  RASSERT(nr <= static_cast<int>(A1.size()) && nc <= static_cast<int>(A2.size()), 0x58d1f0a7c3e92b64ULL, nr, nc);
  RASSERT(A.type() == CV_64F && b.type() == CV_64F && X.type() == CV_64F && A.isContinuous() &&
              b.total() >= static_cast<std::size_t>(nr) && X.total() >= static_cast<std::size_t>(nc),
          0xe7b24c0956a1d3f8ULL, A.type(), b.total(), X.total());
  double* pa = A.ptr<double>();
  double* pb = b.ptr<double>();
  double* px = X.ptr<double>();
  const auto at = [&](int row, int col) -> double& { return pa[row * nc + col]; };

  for (int k = 0; k < nc; ++k) {
    double eta = 0.0;
    for (int i = k; i < nr; ++i) {
      eta = std::max(eta, std::fabs(at(i, k)));
    }
    if (eta == 0) {
      A1[static_cast<std::size_t>(k)] = A2[static_cast<std::size_t>(k)] = 0.0;
      return;  // singular: X stays as it was
    }
    double sum2 = 0.0;
    const double inverse_eta = 1.0 / eta;
    for (int i = k; i < nr; ++i) {
      at(i, k) *= inverse_eta;
      sum2 += at(i, k) * at(i, k);
    }
    double sigma = std::sqrt(sum2);
    if (at(k, k) < 0) {
      sigma = -sigma;
    }
    at(k, k) += sigma;
    A1[static_cast<std::size_t>(k)] = sigma * at(k, k);
    A2[static_cast<std::size_t>(k)] = -eta * sigma;
    for (int j = k + 1; j < nc; ++j) {
      double sum = 0.0;
      for (int i = k; i < nr; ++i) {
        sum += at(i, k) * at(i, j);
      }
      const double tau = sum / A1[static_cast<std::size_t>(k)];
      for (int i = k; i < nr; ++i) {
        at(i, j) -= tau * at(i, k);
      }
    }
  }

  // b <- Q^T b
  for (int j = 0; j < nc; ++j) {
    double tau = 0.0;
    for (int i = j; i < nr; ++i) {
      tau += at(i, j) * pb[i];
    }
    tau /= A1[static_cast<std::size_t>(j)];
    for (int i = j; i < nr; ++i) {
      pb[i] -= tau * at(i, j);
    }
  }

  // X = R^-1 b
  px[nc - 1] = pb[nc - 1] / A2[static_cast<std::size_t>(nc - 1)];
  for (int i = nc - 2; i >= 0; --i) {
    double sum = 0.0;
    for (int j = i + 1; j < nc; ++j) {
      sum += at(i, j) * px[j];
    }
    px[i] = (pb[i] - sum) / A2[static_cast<std::size_t>(i)];
  }
}

int OpenCvOwnedEpnp::compute_pose(cv::Mat& rotation, cv::Mat& translation, bool use_symmetric_mtm) {
  chooseControlPoints();
  computeBarycentricCoordinates();

  double m[2 * kCount * 12];
  for (int i = 0; i < correspondence_count; ++i) {
    const double* as = barycentric[i];
    const double u = image_points[i][0];
    const double v = image_points[i][1];
    double* m1 = m + 2 * i * 12;
    double* m2 = m1 + 12;
    for (int j = 0; j < 4; ++j) {
      m1[3 * j] = as[j] * focal_u;
      m1[3 * j + 1] = 0.0;
      m1[3 * j + 2] = as[j] * (principal_u - u);
      m2[3 * j] = 0.0;
      m2[3 * j + 1] = as[j] * focal_v;
      m2[3 * j + 2] = as[j] * (principal_v - v);
    }
  }

  // The null space of M: rows of the decomposition of M^T M, in descending order of their values.
  double mtm[12 * 12];
  double values[12];
  double rows[12 * 12];
  const cv::Mat m_header(2 * kCount, 12, CV_64F, m);
  cv::Mat mtm_header(12, 12, CV_64F, mtm);
  cv::mulTransposed(m_header, mtm_header, true);
  RASSERT(mtm_header.data == reinterpret_cast<uchar*>(mtm), 0x9c4e2b7f15d0a3e6ULL);
  if (use_symmetric_mtm) {
    cv::Mat values_header(12, 1, CV_64F, values);
    cv::Mat rows_header(12, 12, CV_64F, rows);
    const bool solved = cv::eigen(mtm_header, values_header, rows_header);
    RASSERT(solved, 0x26f8a0d3e9b14c57ULL);
    if (rows_header.data != reinterpret_cast<uchar*>(rows)) {
      rows_header.copyTo(cv::Mat(12, 12, CV_64F, rows));
    }
  } else {
    CvMat mtm_c = cvMat(12, 12, CV_64F, mtm);
    CvMat values_c = cvMat(12, 1, CV_64F, values);
    CvMat rows_c = cvMat(12, 12, CV_64F, rows);
    cvSVD(&mtm_c, &values_c, &rows_c, nullptr, CV_SVD_MODIFY_A | CV_SVD_U_T);
  }

  // L_6x10 and rho over the six pairs of control points.
  const double* e[4] = {rows + 12 * 11, rows + 12 * 10, rows + 12 * 9, rows + 12 * 8};
  double dv[4][6][3];
  for (int i = 0; i < 4; ++i) {
    int a = 0;
    int b = 1;
    for (int j = 0; j < 6; ++j) {
      dv[i][j][0] = e[i][3 * a] - e[i][3 * b];
      dv[i][j][1] = e[i][3 * a + 1] - e[i][3 * b + 1];
      dv[i][j][2] = e[i][3 * a + 2] - e[i][3 * b + 2];
      ++b;
      if (b > 3) {
        ++a;
        b = a + 1;
      }
    }
  }
  double l_6x10[6 * 10];
  for (int i = 0; i < 6; ++i) {
    double* row = l_6x10 + 10 * i;
    row[0] = dot(dv[0][i], dv[0][i]);
    row[1] = 2.0 * dot(dv[0][i], dv[1][i]);
    row[2] = dot(dv[1][i], dv[1][i]);
    row[3] = 2.0 * dot(dv[0][i], dv[2][i]);
    row[4] = 2.0 * dot(dv[1][i], dv[2][i]);
    row[5] = dot(dv[2][i], dv[2][i]);
    row[6] = 2.0 * dot(dv[0][i], dv[3][i]);
    row[7] = 2.0 * dot(dv[1][i], dv[3][i]);
    row[8] = 2.0 * dot(dv[2][i], dv[3][i]);
    row[9] = dot(dv[3][i], dv[3][i]);
  }
  const double(&c)[4][3] = world_control_points;
  double rho[6] = {dist2(c[0], c[1]), dist2(c[0], c[2]), dist2(c[0], c[3]),
                   dist2(c[1], c[2]), dist2(c[1], c[3]), dist2(c[2], c[3])};

  double betas[4][4] = {};
  double errors[4] = {};
  Rotation rotations[4] = {};
  std::array<double, 3> translations[4] = {};

  // 1: products b00, b01, b02, b03.
  const std::array<double, 4> x1 = solveColumns<4>(l_6x10, rho, {0, 1, 3, 6});
  if (x1[0] < 0) {
    betas[1][0] = std::sqrt(-x1[0]);
    betas[1][1] = -x1[1] / betas[1][0];
    betas[1][2] = -x1[2] / betas[1][0];
    betas[1][3] = -x1[3] / betas[1][0];
  } else {
    betas[1][0] = std::sqrt(x1[0]);
    betas[1][1] = x1[1] / betas[1][0];
    betas[1][2] = x1[2] / betas[1][0];
    betas[1][3] = x1[3] / betas[1][0];
  }
  gaussNewton(l_6x10, rho, betas[1]);
  errors[1] = computeRotationAndTranslation(rows, betas[1], rotations[1], translations[1]);

  // 2: products b00, b01, b11.
  const std::array<double, 3> x2 = solveColumns<3>(l_6x10, rho, {0, 1, 2});
  firstTwoBetas(x2[0], x2[1], x2[2], betas[2]);
  betas[2][2] = 0.0;
  betas[2][3] = 0.0;
  gaussNewton(l_6x10, rho, betas[2]);
  errors[2] = computeRotationAndTranslation(rows, betas[2], rotations[2], translations[2]);

  // 3: products b00, b01, b11, b02, b12.
  const std::array<double, 5> x3 = solveColumns<5>(l_6x10, rho, {0, 1, 2, 3, 4});
  firstTwoBetas(x3[0], x3[1], x3[2], betas[3]);
  betas[3][2] = x3[3] / betas[3][0];
  betas[3][3] = 0.0;
  gaussNewton(l_6x10, rho, betas[3]);
  errors[3] = computeRotationAndTranslation(rows, betas[3], rotations[3], translations[3]);

  int selected = 1;
  if (errors[2] < errors[1]) {
    selected = 2;
  }
  if (errors[3] < errors[selected]) {
    selected = 3;
  }
  rotation.create(3, 3, CV_64F);
  translation.create(3, 1, CV_64F);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      rotation.at<double>(i, j) = rotations[selected][static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    }
    translation.at<double>(i) = translations[selected][static_cast<std::size_t>(i)];
  }
  return selected;
}

bool solveOpenCvOwnedEpnp(const std::array<cv::Point3f, 5>& world_points,
                          const std::array<cv::Point2f, 5>& image_points, OpenCvOwnedEpnpResult* result,
                          bool use_symmetric_mtm) {
  RASSERT(result != nullptr, 0x71a3e5c8d02b9f46ULL);
  std::array<cv::Point3f, 5> world = world_points;
  std::array<cv::Point2f, 5> image = image_points;
  const cv::Matx33d identity = cv::Matx33d::eye();
  OpenCvOwnedEpnp solver(cv::Mat(identity), cv::Mat(5, 1, CV_32FC3, world.data()),
                         cv::Mat(5, 1, CV_32FC2, image.data()));
  cv::Mat rotation;
  cv::Mat translation;
  result->selected_approximation = solver.compute_pose(rotation, translation, use_symmetric_mtm);
  cv::Mat rotation_vector;
  cv::Rodrigues(rotation, rotation_vector);
  RASSERT(rotation_vector.rows == 3 && rotation_vector.cols == 1 && rotation_vector.type() == CV_64F &&
              translation.rows == 3 && translation.cols == 1 && translation.type() == CV_64F,
          0xf0d83b2a6c5e1794ULL, rotation_vector.rows, rotation_vector.cols, translation.rows, translation.cols);
  for (int i = 0; i < 3; ++i) {
    result->rotation_vector[static_cast<std::size_t>(i)] = rotation_vector.at<double>(i);
    result->translation[static_cast<std::size_t>(i)] = translation.at<double>(i);
  }
  return true;
}

}  // namespace halvestra::algorithms::sfm::geometry
