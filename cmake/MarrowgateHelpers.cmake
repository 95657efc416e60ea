# Target helpers. Our own code builds with warnings as errors; generated and third-party headers
# are SYSTEM includes so their warnings never fail the build.

set(MG_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter -Wno-missing-field-initializers)
set(MG_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/run_test.sh)

function(_mg_common_target name)
  target_compile_options(${name} PRIVATE ${MG_WARNINGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# mg_cc_library(name SRCS a.cc ... DEPS dep ... [HDRS ...])
# A library without SRCS becomes an INTERFACE library (headers only).
function(mg_cc_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;HDRS;DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS} ${ARG_HDRS})
    _mg_common_target(${name})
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

# mg_cc_test(name SRCS ... DEPS ... [NO_MAIN] [TIMEOUT seconds])
# Every test runs through cmake/run_test.sh, which gives it a fresh TEST_TMPDIR and selects the
# simulated GPU backend (MARROWGATE_CUDA_BACKEND=fake).
function(mg_cc_test name)
  cmake_parse_arguments(ARG "NO_MAIN" "TIMEOUT" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  _mg_common_target(${name})
  if(ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${MG_TEST_LAUNCHER})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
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
