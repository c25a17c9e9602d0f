# tarvix_fuzz_library(<name> INCLUDES <dir>... [LIBRARIES <lib>...] SOURCES <file>...)
#
# Adds the static library <name>: SOURCES, which include their own headers from INCLUDES and the
# others from the project's root, compiled once with the fuzzer's coverage, ASan's and
# UBSan's instrumentation, shared by every target that links it. The linker takes from it only
# the objects a target reaches.
#
# tarvix_fuzz_target(<name> [DICT <file>] [ARGS <flag>...] [LIBRARIES <lib>...] SOURCES <file>...)
#
# Adds the libFuzzer target tarvix_<component>_<name>_fuzz, where <component> is the folder that
# holds this fuzz folder, built from SOURCES with the same instrumentation and linked with
# LIBRARIES. tools/fuzz runs every target added here: its seeds are the files in corpus/<name>/
# beside the calling CMakeLists.txt, its dictionary is DICT (default <name>.dict, when that file
# exists), and ARGS are further libFuzzer flags such as -max_len=4096. Each target is described
# for tools/fuzz in <build>/fuzz-targets/<target>.txt.
include_guard(GLOBAL)

# The instrumentation's flags, without the sanitizers'. Line tables are enough for a crash's
# stack; -O1 is the usual level for instrumented code and builds in half the time of -O2. (A
# function, as this file is included once and its variables would not reach other folders.)
function(tarvix_fuzz_flags out)
  set(flags -O1 -g1 -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    list(APPEND flags -include ${PROJECT_SOURCE_DIR}/core/fuzz/expected_compat.hpp)
  endif()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

function(tarvix_fuzz_library name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "" "INCLUDES;LIBRARIES;SOURCES")
  add_library(${name} STATIC ${FUZZ_SOURCES})
  target_include_directories(${name} PRIVATE ${FUZZ_INCLUDES} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE TARVIX_VERSION="${PROJECT_VERSION}")
  tarvix_fuzz_flags(flags)
  target_compile_options(${name} PRIVATE ${flags}
    -fsanitize=fuzzer-no-link,address,undefined)
  target_link_libraries(${name} PUBLIC ${FUZZ_LIBRARIES} nlohmann_json::nlohmann_json yaml_pooled)
  add_dependencies(${name} yaml_pooled_archive)
endfunction()

function(tarvix_fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 FUZZ "" "DICT" "ARGS;LIBRARIES;SOURCES")
  get_filename_component(component_dir "${CMAKE_CURRENT_SOURCE_DIR}" DIRECTORY)
  get_filename_component(component "${component_dir}" NAME)
  set(target tarvix_${component}_${name}_fuzz)

  add_executable(${target} ${FUZZ_SOURCES})
  target_include_directories(${target} PRIVATE ${component_dir}/src ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE TARVIX_VERSION="${PROJECT_VERSION}")
  tarvix_fuzz_flags(flags)
  target_compile_options(${target} PRIVATE ${flags}
    -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${FUZZ_LIBRARIES})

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
