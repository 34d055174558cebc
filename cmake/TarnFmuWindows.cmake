# libzip and pugixml for the Windows cross build, compiled with the MinGW-w64
# compilers from Debian's sources, fetched at configure time with apt-get
# source (cmake/fetch_debian_source.sh) into the build directory; zlib is
# Debian's own MinGW-w64 build (libz-mingw-w64-dev). Sets
# TARN_FMU_SUPPORTED, TARN_FMU_ZIP_LIBRARY and TARN_FMU_XML_LIBRARY, or
# TARN_FMU_MISSING to say what is missing.

set(TARN_DEBIAN_SOURCES ${PROJECT_BINARY_DIR}/debian-sources CACHE PATH
    "Where the Windows build unpacks Debian's sources of libzip and pugixml")

# The unpacked source of a Debian package in <var>, fetched once per build
# directory; empty, with TARN_FMU_MISSING set, when it cannot be had.
function(tarn_debian_source package var)
  set(dir ${TARN_DEBIAN_SOURCES}/${package})
  if(NOT EXISTS ${dir}/fetched)
    message(STATUS "Fetching Debian's source of ${package} (apt-get source)")
    execute_process(COMMAND sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fetch_debian_source.sh ${package} ${dir}
                    RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(failed)
      string(STRIP "${why}" why)
      set(TARN_FMU_MISSING "Debian's source of ${package}, which cannot be fetched: ${why}" PARENT_SCOPE)
      set(${var} "" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${var} ${dir}/source PARENT_SCOPE)
endfunction()

find_library(TARN_MINGW_ZLIB_LIBRARY NAMES libz.a)
find_path(TARN_MINGW_ZLIB_INCLUDE zlib.h)
if(NOT TARN_MINGW_ZLIB_LIBRARY OR NOT TARN_MINGW_ZLIB_INCLUDE)
  set(TARN_FMU_MISSING "zlib for MinGW-w64 (apt-get install libz-mingw-w64-dev)")
  return()
endif()
tarn_debian_source(pugixml pugixml_source)
if(NOT pugixml_source)
  return()
endif()
tarn_debian_source(libzip libzip_source)
if(NOT libzip_source)
  return()
endif()

# pugixml: one source file.
add_library(tarn_pugixml STATIC ${pugixml_source}/src/pugixml.cpp)
target_include_directories(tarn_pugixml SYSTEM PUBLIC ${pugixml_source}/src)

# libzip: its own CMake build, static, with zlib's deflate alone (no
# encryption, bzip2 or xz), none of its tools, tests or manual pages.
include(ExternalProject)
set(libzip_prefix ${PROJECT_BINARY_DIR}/libzip)
set(libzip_library ${libzip_prefix}/lib/libzip.a)
ExternalProject_Add(tarn_libzip_build
  SOURCE_DIR ${libzip_source}
  BINARY_DIR ${libzip_prefix}/build
  INSTALL_DIR ${libzip_prefix}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DBUILD_SHARED_LIBS=OFF
    -DZLIB_LIBRARY=${TARN_MINGW_ZLIB_LIBRARY}
    -DZLIB_INCLUDE_DIR=${TARN_MINGW_ZLIB_INCLUDE}
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  BUILD_BYPRODUCTS ${libzip_library}
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)
file(MAKE_DIRECTORY ${libzip_prefix}/include)
add_library(tarn_libzip STATIC IMPORTED GLOBAL)
set_target_properties(tarn_libzip PROPERTIES
  IMPORTED_LOCATION ${libzip_library}
  INTERFACE_INCLUDE_DIRECTORIES ${libzip_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC
  INTERFACE_LINK_LIBRARIES ${TARN_MINGW_ZLIB_LIBRARY})
add_dependencies(tarn_libzip tarn_libzip_build)

set(TARN_FMU_ZIP_LIBRARY tarn_libzip)
set(TARN_FMU_XML_LIBRARY tarn_pugixml)
set(TARN_FMU_SUPPORTED ON)
