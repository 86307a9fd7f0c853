// The tile scan shared by the stable compaction kernels 085 and 095: one work group of 256 invocations
// per tile of 256 consecutive input slots, an inclusive Hillis-Steele scan of the keep bits in shared
// memory. A slot is kept when its flag is non-zero (input 0, flags) or when its refined record is
// valid (>= 0.5) and its row, y truncated toward zero, lies in [0, height) (input 1, records).
//
// The including kernel declares bindings 0 (flags, uint) and 1 (records, six floats each) as `flags`
// and `records`, and the push-constant block `parameters` with count, width, height and input.

#ifndef HALVESTRA_SIFT_STABLE_COMPACTION_GLSL
#define HALVESTRA_SIFT_STABLE_COMPACTION_GLSL

const int kStableTileLanes = 256;
const int kInputFlags = 0;
const int kInputRefined = 1;

shared uint tile_scan[kStableTileLanes];

// The tile this work group scans: its flattened work-group number.
uint stableTileIndex() {
  const uvec3 group = halvestraWorkGroupID();
  return group.y * parameters.halvestra_dispatch_base.w + group.x;
}

uint stableSlotKept(int slot) {
  if (slot >= parameters.count) {
    return 0u;
  }
  if (parameters.input_kind == kInputFlags) {
    return flags.values[slot] != 0u ? 1u : 0u;
  }
  const float valid = records.values[6 * slot + 5];
  if (!(valid >= 0.5)) {
    return 0u;
  }
  const float row = trunc(records.values[6 * slot + 1]);
  return (row >= 0.0 && row < float(parameters.height)) ? 1u : 0u;
}

// Fills tile_scan with the inclusive scan of the tile's keep bits; every invocation must call it.
void scanStableTile(int slot) {
  const uint lane = gl_LocalInvocationID.x;
  tile_scan[lane] = stableSlotKept(slot);
  barrier();
  for (uint distance = 1u; distance < uint(kStableTileLanes); distance *= 2u) {
    const uint partner = lane >= distance ? tile_scan[lane - distance] : 0u;
    barrier();
    tile_scan[lane] += partner;
    barrier();
  }
}

#endif  // HALVESTRA_SIFT_STABLE_COMPACTION_GLSL
