# The core and the codec adapters (everything but the R binding) as one list,
# with the codec libraries they link.  Included by tests/native, tests/fuzz and
# bench; src/Makevars.in and src/Makevars.win list the same objects
# (tools/check-sources.sh, run by `make test`, compares them).
#
# Defines QB_ROOT, QB_CORE_SOURCES, QB_INCLUDE_DIRS and the target
# quibra::codec_libs.  The libraries come from pkg-config (which honours
# PKG_CONFIG_PATH), or from the compiler's default paths without it.
# libdeflate and ISA-L are optional: used when pkg-config finds them and
# QB_LIBDEFLATE / QB_ISAL are on (the default); with both OFF, zlib serves
# every deflate path.

get_filename_component(QB_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(QB_CORE_SOURCES
  ${QB_ROOT}/src/core/status.cpp
  ${QB_ROOT}/src/core/registry.cpp
  ${QB_ROOT}/src/core/identity.cpp
  ${QB_ROOT}/src/core/engine.cpp
  ${QB_ROOT}/src/core/oneshot.cpp
  ${QB_ROOT}/src/core/api.cpp
  ${QB_ROOT}/src/core/builtins.cpp
  ${QB_ROOT}/src/core/manifest.cpp
  ${QB_ROOT}/src/core/units/walk.cpp
  ${QB_ROOT}/src/core/driver.cpp
  ${QB_ROOT}/src/core/policy.cpp
  ${QB_ROOT}/src/core/args.cpp
  ${QB_ROOT}/src/core/detect.cpp
  ${QB_ROOT}/src/core/stream.cpp
  ${QB_ROOT}/src/core/whole.cpp
  ${QB_ROOT}/src/core/frames/parallel.cpp
  ${QB_ROOT}/src/core/frames/pump.cpp
  ${QB_ROOT}/src/core/units/index.cpp
  ${QB_ROOT}/src/core/frames/encoder.cpp
  ${QB_ROOT}/src/core/readahead.cpp
  ${QB_ROOT}/src/core/frames/tasks.cpp
  ${QB_ROOT}/src/deflate/gzip_header.cpp
  ${QB_ROOT}/src/deflate/deflate.cpp
  ${QB_ROOT}/src/deflate/inflate.cpp
  ${QB_ROOT}/src/deflate/index.cpp
  ${QB_ROOT}/src/deflate/buffers.cpp
  ${QB_ROOT}/src/frame/sequence.cpp
  ${QB_ROOT}/src/frame/zstd.cpp
  ${QB_ROOT}/src/frame/zstd_dict.cpp
  ${QB_ROOT}/src/frame/lz4_common.cpp
  ${QB_ROOT}/src/frame/lz4_frame.cpp
  ${QB_ROOT}/src/frame/lz4_block.cpp
  ${QB_ROOT}/src/frame/inspect.cpp
  ${QB_ROOT}/src/deflate/inspect.cpp)

set(QB_INCLUDE_DIRS ${QB_ROOT}/inst/include ${QB_ROOT}/src)

option(QB_LIBDEFLATE "Use libdeflate for whole buffers and BGZF members when found" ON)
option(QB_ISAL "Use ISA-L's inflate for gzip streams when found" ON)

# An optional library: linked, and its definition set, when its option is on
# and pkg-config finds its module.
function(qb_optional_lib option module define)
  if(${option})
    pkg_check_modules(QB_OPT_${define} QUIET IMPORTED_TARGET ${module})
    if(QB_OPT_${define}_FOUND)
      target_link_libraries(quibra::codec_libs INTERFACE PkgConfig::QB_OPT_${define})
      target_compile_definitions(quibra::codec_libs INTERFACE ${define})
    endif()
  endif()
endfunction()

if(NOT TARGET quibra::codec_libs)
  add_library(quibra::codec_libs INTERFACE IMPORTED)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    # One module at a time, so that each library is searched for in its own
    # folder only (a library under PKG_CONFIG_PATH beats the system's).
    pkg_check_modules(QB_ZLIB REQUIRED IMPORTED_TARGET zlib)
    pkg_check_modules(QB_ZSTD REQUIRED IMPORTED_TARGET libzstd>=1.4.0)
    pkg_check_modules(QB_LZ4 REQUIRED IMPORTED_TARGET liblz4>=1.9.0)
    target_link_libraries(quibra::codec_libs INTERFACE
      PkgConfig::QB_ZLIB PkgConfig::QB_ZSTD PkgConfig::QB_LZ4)
    qb_optional_lib(QB_ISAL libisal QB_HAVE_ISAL)
    qb_optional_lib(QB_LIBDEFLATE libdeflate QB_HAVE_LIBDEFLATE)
  else()
    target_link_libraries(quibra::codec_libs INTERFACE z zstd lz4)
  endif()
endif()
