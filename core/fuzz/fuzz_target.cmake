# tarvix_fuzz_target(<name> [DICT <file>] [ARGS <flag>...] SOURCES <file>...)
#
# Adds the libFuzzer target tarvix_<component>_<name>_fuzz, where <component> is the folder that
# holds this fuzz folder, built from SOURCES with the fuzzer's, ASan's and UBSan's instrumentation.
# tools/fuzz runs every target added here: its seeds are the files in corpus/<name>/ beside the
# calling CMakeLists.txt, its dictionary is DICT (default <name>.dict, when that file exists), and
# ARGS are further libFuzzer flags such as -max_len=4096. Each target is described for tools/fuzz
# in <build>/fuzz-targets/<target>.txt.
include_guard(GLOBAL)

function(tarvix_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "DICT" "ARGS;SOURCES")
  get_filename_component(component_dir "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  get_filename_component(component "${component_dir}" NAME)
  set(target tarvix_${component}_${name}_fuzz)

  add_executable(${target} ${FUZZ_SOURCES})
  target_include_directories(${target} PRIVATE ${component_dir}/src ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE TARVIX_VERSION="${PROJECT_VERSION}")
  target_compile_options(${target} PRIVATE -g -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/core/fuzz/expected_compat.hpp)
  endif()

  if(NOT FUZZ_DICT)
    set(FUZZ_DICT ${name}.dict)
  endif()
  get_filename_component(dict "${FUZZ_DICT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT EXISTS "${dict}")
    set(dict "")
  endif()
  list(JOIN FUZZ_ARGS " " args)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${target}.txt CONTENT
"binary=$<TARGET_FILE:${target}>
corpus=${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}
dict=${dict}
args=${args}
")
endfunction()
