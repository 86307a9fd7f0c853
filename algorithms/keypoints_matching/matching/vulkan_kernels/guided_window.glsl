// The window tests of guided matching (kernel 030); the CPU reference (hamming_reference.cpp) performs
// the same single-precision operations in the same order. Comparisons are written so that a NaN
// decides the same way on both: a NaN distance or angle admits nothing, a NaN box distance keeps the
// block (the per-keypoint tests decide).

#ifndef HALVESTRA_GUIDED_WINDOW_GLSL
#define HALVESTRA_GUIDED_WINDOW_GLSL

// A radius that is not greater than 0, or NaN, admits no candidate.
bool guidedRadiusAdmits(float radius) {
  return !isnan(radius) && radius > 0.0;
}

// The block's box (smallest x, largest x, smallest y, largest y) can hold a keypoint within the radius.
bool guidedBoxReachable(vec4 box, vec2 predicted, float radius_squared) {
  precise const float dx = max(max(box.x - predicted.x, 0.0), predicted.x - box.y);
  precise const float dy = max(max(box.z - predicted.y, 0.0), predicted.y - box.w);
  precise const float d2 = dx * dx + dy * dy;
  return isnan(d2) || d2 <= radius_squared;
}

// The orientation difference wrapped into (-180, 180] by at most two turns each way (written out, not
// looped); a difference still outside the range after them (more than 540 degrees, infinite or NaN)
// admits nothing.
bool guidedAngleWithin(float keypoint_orientation, float predicted_orientation, float max_angle_degrees) {
  precise float delta = keypoint_orientation - predicted_orientation;
  if (delta <= -180.0) {
    delta += 360.0;
    if (delta <= -180.0) {
      delta += 360.0;
    }
  }
  if (delta > 180.0) {
    delta -= 360.0;
    if (delta > 180.0) {
      delta -= 360.0;
    }
  }
  if (delta <= -180.0 || delta > 180.0) {
    return false;
  }
  return abs(delta) <= max_angle_degrees;
}

// Keypoint (x, y, scale, orientation) lies in the window: within the radius, the scale inside the
// bounds, the orientation within the tolerance. Bounds are inclusive.
bool guidedKeypointAdmitted(vec4 keypoint, vec2 predicted, float radius_squared, float orientation, float min_scale,
                            float max_scale, float max_angle_degrees) {
  precise const float dx = keypoint.x - predicted.x;
  precise const float dy = keypoint.y - predicted.y;
  precise const float d2 = dx * dx + dy * dy;
  if (isnan(d2) || d2 > radius_squared) {
    return false;
  }
  if (keypoint.z < min_scale || keypoint.z > max_scale) {
    return false;
  }
  return guidedAngleWithin(keypoint.w, orientation, max_angle_degrees);
}

#endif  // HALVESTRA_GUIDED_WINDOW_GLSL
