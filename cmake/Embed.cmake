# Turns a text asset into a C++ translation unit holding its bytes, so the
# program needs no files beside the executable. Runs in script mode:
#   cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P Embed.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _array "${_hex}")
# Long single lines slow compilers down; wrap every 32 bytes.
string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',)){32})" "\\1\n" _array "${_array}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace k7m::assets {\nnamespace {\nconstexpr char kBytes[] = {\n${_array}'\\0'};\n}  // namespace\nextern const std::string_view ${SYMBOL}{kBytes, ${_bytes}};\n}  // namespace k7m::assets\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
