# Writes the text of IN as a C++ header OUT that defines `constexpr std::string_view NAME`.
#   cmake -DIN=<file> -DOUT=<header> -DNAME=<identifier> -P embed_text.cmake
file(READ "${IN}" text)
string(FIND "${text}" ")embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string delimiter )embed\"")
endif()
get_filename_component(source "${IN}" NAME)
file(WRITE "${OUT}.tmp" "#pragma once\n// Generated from ${source} at build time; edit that file.\n#include <string_view>\n\ninline constexpr std::string_view ${NAME} = R\"embed(${text})embed\";\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
