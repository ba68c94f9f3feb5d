# Writes OUTPUT, a C++ source that defines the string_view NAME (in NAMESPACE) over the bytes
# of INPUT, unchanged: the report's stylesheet and scripts stay files of their own kind in the
# source tree and reach the executable as they are.
#   cmake -DINPUT=file.css -DOUTPUT=file.cpp -DNAME=identifier -DNAMESPACE=a::b
#         -P embed_asset.cmake
file(READ "${INPUT}" hex HEX)
# 32 bytes a line, each as a character constant.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(RELATIVE_PATH shown "${CMAKE_CURRENT_LIST_DIR}/.." "${INPUT}")
file(WRITE "${OUTPUT}.tmp"
"// Made from ${shown} by cmake/embed_asset.cmake at build time.\n"
"#include <string_view>\n\n"
"namespace ${NAMESPACE} {\n"
"namespace {\n"
"constexpr char bytes[] = {\n${bytes}'\\0'};\n"
"}  // namespace\n"
"extern const std::string_view ${NAME};\n"
"constinit const std::string_view ${NAME}(bytes, sizeof bytes - 1);\n"
"}  // namespace ${NAMESPACE}\n")
# Only a changed source makes its object stale.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
