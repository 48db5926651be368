# Helpers every module uses. Include paths start at the repository root, so a header is named by
# its folder: #include "libs/base/error.hpp".

if(KV_FUZZ)
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "")
  # libstdc++ 12 gates <expected> on the C++20 concepts level, which clang 16 implements but does
  # not announce yet.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -D__cpp_concepts=202002L -Wno-macro-redefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# kv_library(<name> SOURCES ... [DEPS ...]) — one static library per module.
function(kv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# `programs` builds the programs alone, without the tests (the device build, make cross-arm64).
if(NOT TARGET programs)
  add_custom_target(programs)
endif()

# kv_executable(<name> SOURCES ... [DEPS ...] [OUTPUT <file name>])
function(kv_executable name)
  cmake_parse_arguments(A "" "OUTPUT" "SOURCES;DEPS" ${ARGN})
  if(KV_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(A_OUTPUT)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(programs ${name})
endfunction()

# kv_program_label() — labels every test of the current module with its program: kelv, vantel, or
# shared (libs/base, libs/dbus, testing/), so that `ctest -L kelv` runs one program's tests. The
# label goes on the module's folder, and ctest gives it to every test in it, also to the test
# cases a GoogleTest binary lists at test time. Every helper below that adds a test calls it.
function(kv_program_label)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(dir MATCHES "^(libs/base|libs/dbus|testing)(/|$)")
    set(program shared)
  elseif(dir MATCHES "^(libs/kelv|ingest|packaging)(/|$)")
    set(program kelv)
  elseif(dir MATCHES "^vantel-api(/|$)")
    set(program vantel)
  else()
    message(FATAL_ERROR "${dir}: no program for the label of its tests (cmake/kv.cmake)")
  endif()
  set_property(DIRECTORY PROPERTY LABELS ${program})
endfunction()

# kv_test_source_dir(<target>) — KV_SOURCE_DIR in the target's sources names the source tree, as
# the environment of the running test has it (testing/source_dir.hpp), and not as a literal path:
# no object holds the clone's own path, so that another clone of the same commit hits the
# compiler cache of this one. The compiler cache takes the included file's path relative to the
# tree.
function(kv_test_source_dir name)
  target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/testing/source_dir.hpp)
  target_compile_definitions(${name} PRIVATE "KV_SOURCE_DIR=kvtest::source_dir()")
endfunction()

# kv_test(<name> SOURCES ... [DEPS ...] [ENV VAR=value ...] [LABELS ...] [TIMEOUT s])
# A GoogleTest binary; every test case becomes one ctest entry at test time.
function(kv_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  if(KV_FUZZ OR NOT KV_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  kv_program_label()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  kv_test_source_dir(${name})
  set(env KV_SOURCE_DIR=${PROJECT_SOURCE_DIR} KV_BINARY_DIR=${PROJECT_BINARY_DIR} ${A_ENV})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# kv_script_test(<name> COMMAND ... [ENV ...] [LABELS ...] [TIMEOUT s]) — an end-to-end script.
function(kv_script_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;ENV;LABELS" ${ARGN})
  if(KV_FUZZ OR NOT KV_TESTS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  kv_program_label()
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR};KV_BINARY_DIR=${PROJECT_BINARY_DIR};KV_BIN=${PROJECT_BINARY_DIR}/bin;${A_ENV}"
    TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# kv_fuzz(<name> SOURCES ... [DEPS ...] CORPUS <dir>)
# The source defines LLVMFuzzerTestOneInput. With KV_FUZZ (clang) it becomes a libFuzzer binary
# that scripts/fuzz.sh runs for a short while; in the normal build it is linked with a replay
# driver and the corpus runs as a ctest entry, so every seed stays checked under the sanitizers.
function(kv_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(KV_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    file(APPEND ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${name} ${A_CORPUS}\n")
  else()
    add_executable(${name} ${A_SOURCES} ${PROJECT_SOURCE_DIR}/testing/fuzz_replay.cpp)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    if(KV_TESTS)
      kv_program_label()
      add_test(NAME fuzz-replay.${name} COMMAND ${name} ${A_CORPUS})
      set_tests_properties(fuzz-replay.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
    endif()
  endif()
endfunction()
# kv_embed_text(<target> <file> <identifier>)
# The text of <file> (next to the module's CMakeLists.txt) as `constexpr std::string_view
# <identifier>` in the generated header "<module folder>/<file stem>_<extension>.hpp", rebuilt
# whenever the file changes, e.g. meta_schema.json -> "vantel-api/src/cmlparser/meta_schema_json.hpp".
function(kv_embed_text target file name)
  get_filename_component(stem ${file} NAME_WE)
  get_filename_component(ext ${file} LAST_EXT)
  string(SUBSTRING ${ext} 1 -1 ext)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}_${ext}.hpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUT=${out} -DNAME=${name}
      -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR})
endfunction()
