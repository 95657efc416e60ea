# Target helpers. Our own code builds with warnings as errors; generated and third-party headers
# are SYSTEM includes so their warnings never fail the build.

set(MG_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
# GCC 12 at -O2 and above reports array-bounds, stringop-overflow, maybe-uninitialized and
# use-after-free inside the standard library's inlined string, optional and vector code where
# there is no fault; test bodies (string literals built up, tables of cases) draw dozens of them.
# In the optimised builds of the tests they stay warnings; the libraries and programs keep them as
# errors, and the -O0 build of `make test` never sees them.
set(MG_TEST_OPTIMISED_WARNINGS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_mg_gcc_flow_warnings -Wno-error=array-bounds -Wno-error=stringop-overflow
      -Wno-error=maybe-uninitialized -Wno-error=use-after-free)
  set(MG_TEST_OPTIMISED_WARNINGS
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${_mg_gcc_flow_warnings}>")
endif()
set(MG_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/run_test.sh)

function(_mg_common_target name)
  target_compile_options(${name} PRIVATE ${MG_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Unity builds. The sources of the targets named in cmake/MarrowgateUnity.cmake compile in
# batches (of up to eight files for a library, sixteen for a test program, whose helpers are all
# file-local), so the headers they share (the generated schemas above all) are parsed once per
# batch instead of once per file; the files listed there as skipped compile on their own.
# A target is listed only once its batched sources build together (no two of them define the same
# file-local name). Configure with -DMG_UNITY_BUILD=OFF to compile every file on its own.
option(MG_UNITY_BUILD "Compile the sources of the listed targets in batches" ON)
include(MarrowgateUnity)
function(_mg_unity name batch_size)
  if(MG_UNITY_BUILD AND name IN_LIST MG_UNITY_TARGETS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
    get_target_property(srcs ${name} SOURCES)
    foreach(src ${srcs})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
      if(rel IN_LIST MG_UNITY_SKIP_SOURCES)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# mg_cc_library(name SRCS a.cc ... DEPS dep ... [HDRS ...])
# A library without SRCS becomes an INTERFACE library (headers only).
function(mg_cc_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;HDRS;DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS} ${ARG_HDRS})
    _mg_common_target(${name})
    _mg_pch_flags(${name})
    target_precompile_headers(${name} REUSE_FROM mg_lib_pch)
    _mg_unity(${name} 8)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE ${ARG_HDRS})
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# mg_cc_binary(name SRCS ... DEPS ...)
function(mg_cc_binary name)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  _mg_common_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
endfunction()

# Precompiled headers. The libraries share one of the third-party headers most of our code parses
# (the standard library, absl, protobuf's runtime, glog); the tests share one that adds the test
# framework. mg_lib_pch and mg_test_pch compile them once and every library or test reuses them.
# GCC uses a precompiled header only under the flags and definitions it was built with (otherwise
# -Winvalid-pch fails the build), so every user gets the -pthread and the glog definitions of the
# owners; the gRPC packages would give them to part of the targets only. Only third-party headers
# go in: ours change too often and stay included by name. Configure with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to build without them.
set(MG_LIB_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
  <optional> <string> <string_view> <thread> <utility> <variant> <vector>
  <absl/base/thread_annotations.h> <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h>
  <absl/functional/any_invocable.h> <absl/status/status.h> <absl/status/statusor.h>
  <absl/strings/match.h> <absl/strings/str_cat.h> <absl/strings/str_format.h>
  <absl/synchronization/mutex.h> <absl/time/clock.h> <absl/time/time.h>
  <google/protobuf/message.h> <google/protobuf/generated_message_reflection.h>
  <google/protobuf/repeated_field.h> <google/protobuf/map.h>
  <glog/logging.h>)
set(MG_TEST_PCH_HEADERS ${MG_LIB_PCH_HEADERS}
  <absl/synchronization/notification.h> <gtest/gtest.h> <gmock/gmock.h>)

set(MG_PCH_DEFINITIONS)
foreach(_mg_dep glog::glog gflags)
  if(TARGET ${_mg_dep})
    get_target_property(_mg_defs ${_mg_dep} INTERFACE_COMPILE_DEFINITIONS)
    if(_mg_defs)
      list(APPEND MG_PCH_DEFINITIONS ${_mg_defs})
    endif()
  endif()
endforeach()

function(_mg_pch_flags name)
  target_compile_options(${name} PRIVATE -pthread)
  target_compile_definitions(${name} PRIVATE ${MG_PCH_DEFINITIONS})
endfunction()

set(_mg_pch_deps absl::base absl::flat_hash_map absl::flat_hash_set absl::any_invocable absl::status
    absl::statusor absl::strings absl::str_format absl::synchronization absl::time
    protobuf::libprotobuf glog::glog)
add_library(mg_lib_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/lib_pch_owner.cc)
target_compile_options(mg_lib_pch PRIVATE ${MG_WARNINGS})
_mg_pch_flags(mg_lib_pch)
target_link_libraries(mg_lib_pch PRIVATE ${_mg_pch_deps})
target_precompile_headers(mg_lib_pch PRIVATE ${MG_LIB_PCH_HEADERS})

add_executable(mg_test_pch ${CMAKE_SOURCE_DIR}/cmake/test_pch_main.cc)
target_compile_options(mg_test_pch PRIVATE ${MG_WARNINGS} ${MG_TEST_OPTIMISED_WARNINGS})
_mg_pch_flags(mg_test_pch)
target_link_libraries(mg_test_pch PRIVATE ${_mg_pch_deps} GTest::gtest GTest::gmock)
target_precompile_headers(mg_test_pch PRIVATE ${MG_TEST_PCH_HEADERS})

# mg_cc_test(name SRCS ... DEPS ... [NO_MAIN] [TIMEOUT seconds])
# Every test runs through cmake/run_test.sh, which gives it a fresh TEST_TMPDIR and selects the
# simulated GPU backend (MARROWGATE_CUDA_BACKEND=fake).
# Without NO_MAIN it links mg_test_main (core/common/testing/test_main.cc), which installs one
# recording meter provider for the whole program before the first test.
function(mg_cc_test name)
  cmake_parse_arguments(ARG "NO_MAIN" "TIMEOUT" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  _mg_common_target(${name})
  target_compile_options(${name} PRIVATE ${MG_TEST_OPTIMISED_WARNINGS})
  _mg_pch_flags(${name})
  target_precompile_headers(${name} REUSE_FROM mg_test_pch)
  _mg_unity(${name} 16)
  if(ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock mg_test_main)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${MG_TEST_LAUNCHER})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The list is made when the program is linked, not when ctest starts: two ctest runs started
  # together in one tree would both rewrite a stale list and register every test twice.
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# mg_cc_bench(name SRCS ... DEPS ...): a Google Benchmark program (built by `make bench` only).
function(mg_cc_bench name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  _mg_common_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# mg_proto_library(name PROTOS marrowgate/x/v1/a.proto ... [GRPC marrowgate/x/v1/a.proto ...]
#                  [IMPORT_ROOT dir] DEPS ...)
# Compiles schema files (paths relative to the repository root) with protoc, and with
# grpc_cpp_plugin those listed under GRPC, into ${CMAKE_BINARY_DIR}/gen. The generated code is
# compiled without our warning flags and exported as a SYSTEM include directory. IMPORT_ROOT (a
# folder relative to the repository root, default the root itself) is the import path of the
# files: their imports and generated headers are named relative to it.
set(MG_PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
function(mg_proto_library name)
  cmake_parse_arguments(ARG "" "IMPORT_ROOT" "PROTOS;GRPC;DEPS" ${ARGN})
  file(MAKE_DIRECTORY ${MG_PROTO_GEN_DIR})
  set(import_root ${CMAKE_SOURCE_DIR})
  if(ARG_IMPORT_ROOT)
    set(import_root ${CMAKE_SOURCE_DIR}/${ARG_IMPORT_ROOT})
  endif()
  set(srcs)
  set(hdrs)
  foreach(proto ${ARG_PROTOS})
    file(RELATIVE_PATH rel ${import_root} ${CMAKE_SOURCE_DIR}/${proto})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(outs ${MG_PROTO_GEN_DIR}/${stem}.pb.cc ${MG_PROTO_GEN_DIR}/${stem}.pb.h)
    set(plugin_args)
    list(FIND ARG_GRPC ${proto} is_grpc)
    if(NOT is_grpc EQUAL -1)
      list(APPEND outs ${MG_PROTO_GEN_DIR}/${stem}.grpc.pb.cc ${MG_PROTO_GEN_DIR}/${stem}.grpc.pb.h)
      set(plugin_args --grpc_out=${MG_PROTO_GEN_DIR}
                      --plugin=protoc-gen-grpc=${MG_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${MG_PROTOC} -I${import_root} --cpp_out=${MG_PROTO_GEN_DIR} ${plugin_args}
              ${CMAKE_SOURCE_DIR}/${proto}
      DEPENDS ${CMAKE_SOURCE_DIR}/${proto} ${MG_PROTOC}
      COMMENT "protoc ${proto}"
      VERBATIM)
    foreach(out ${outs})
      if(out MATCHES "\\.cc$")
        list(APPEND srcs ${out})
      else()
        list(APPEND hdrs ${out})
      endif()
    endforeach()
  endforeach()
  add_library(${name} STATIC ${srcs} ${hdrs})
  target_include_directories(${name} SYSTEM PUBLIC ${MG_PROTO_GEN_DIR})
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++ ${ARG_DEPS})
  # Lets syntax-only checks generate headers without compiling the generated code.
  add_custom_target(${name}_gen DEPENDS ${hdrs})
endfunction()
