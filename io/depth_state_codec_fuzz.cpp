// libFuzzer target: the depth-state decoders on arbitrary image bytes. The first three bytes choose the
// state's kind and its declared width and height (1 to 32 each); the rest are the OpenEXR bytes.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "io/depth_state_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3U) {
    return 0;
  }
  halvestra::io::EncodedDepthState state;
  state.kind = data[0] % 4;
  state.width = 1U + data[1] % 32U;
  state.height = 1U + data[2] % 32U;
  state.bytes.assign(data + 3, data + size);
  // On the calling thread: the codec's worker pools are not what this target is about, and resizing
  // them for every input would leave little time for the bytes.
  try {
    (void)halvestra::io::decodeDepthStateFloats(state, 0);
  } catch (const std::exception&) {
  }
  try {
    (void)halvestra::io::decodeDepthStateHalfs(state, 0);
  } catch (const std::exception&) {
  }
  return 0;
}
