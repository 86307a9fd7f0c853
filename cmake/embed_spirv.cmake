# Writes the C++ source that embeds one SPIR-V module: its bytes, its blob and its program object,
# and, when REGISTER is on, the program's entry in the kernel catalogue.
#   cmake -DINPUT=<module.spv> -DOUTPUT=<module.cpp> -DNAME=<kernel name> -DIDENTIFIER=<program_...>
#         -DNAMESPACE=<ns> -DREGISTER=<ON|OFF> -DSOURCE=<kernel source> -P embed_spirv.cmake

file(SIZE "${INPUT}" size)
math(EXPR remainder "${size} % 4")
if(size EQUAL 0 OR NOT remainder EQUAL 0)
  message(FATAL_ERROR "${INPUT}: a SPIR-V module is a non-empty sequence of 32-bit words (${size} bytes)")
endif()
file(READ "${INPUT}" hex HEX)
set(byte "[0-9a-f][0-9a-f]")
string(REGEX REPLACE "(${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte}${byte})"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "(${byte})" "0x\\1, " bytes "${hex}")
string(REPLACE ", \n" ",\n    " bytes "${bytes}")
string(REGEX REPLACE "[, \n]+$" "" bytes "${bytes}")
string(REPLACE "program_" "blob_" blob "${IDENTIFIER}")

set(registration "")
if(REGISTER)
  set(registration "
namespace {

const avk2::EmbeddedShaderRegistration kRegistration(&avk2::kernels::${NAMESPACE}::${IDENTIFIER});

}  // namespace
")
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated from ${SOURCE}; do not edit.

#include \"base/gpu/libgpu/vulkan/embedded_shader.h\"

namespace {

alignas(4) const unsigned char kModule[] = {
    ${bytes}};

}  // namespace

namespace avk2::kernels::${NAMESPACE} {

extern const EmbeddedShaderBlob ${blob};
extern const EmbeddedShaderProgram ${IDENTIFIER};

const EmbeddedShaderBlob ${blob}{kModule, sizeof(kModule)};
const EmbeddedShaderProgram ${IDENTIFIER}({&${blob}}, \"${NAME}\");

}  // namespace avk2::kernels::${NAMESPACE}
${registration}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
