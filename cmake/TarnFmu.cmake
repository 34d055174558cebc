# FMU blocks: the library that runs FMUs (platform/fmu, on libzip and
# pugixml) and the functions that build FMUs of tarn's own (the tests'
# fixtures, the example's ECU) and pack them into real .fmu zips.
#
# Natively the two libraries are Debian's (libzip-dev, libpugixml-dev); in
# the Windows cross build they are built from Debian's sources
# (TarnFmuWindows.cmake). A build with tests needs them; one without (the
# demo) goes on without FMU support, saying so.

set(TARN_FMU_SUPPORTED OFF)
set(TARN_FMU_MISSING "")
if(NOT CMAKE_CROSSCOMPILING)
  # Found by their files: Debian's CMake files of libzip ask for its
  # command-line tools as well, which another package holds.
  find_path(TARN_LIBZIP_INCLUDE_DIR zip.h)
  find_library(TARN_LIBZIP_LIBRARY zip)
  find_package(pugixml CONFIG QUIET)
  if(TARN_LIBZIP_INCLUDE_DIR AND TARN_LIBZIP_LIBRARY AND pugixml_FOUND)
    add_library(tarn_libzip INTERFACE)
    target_include_directories(tarn_libzip SYSTEM INTERFACE ${TARN_LIBZIP_INCLUDE_DIR})
    target_link_libraries(tarn_libzip INTERFACE ${TARN_LIBZIP_LIBRARY})
    set(TARN_FMU_ZIP_LIBRARY tarn_libzip)
    set(TARN_FMU_XML_LIBRARY pugixml::pugixml)
    set(TARN_FMU_SUPPORTED ON)
  else()
    set(TARN_FMU_MISSING "Debian's libzip and pugixml (apt-get install libzip-dev libpugixml-dev)")
  endif()
elseif(WIN32)
  include(TarnFmuWindows)
else()
  set(TARN_FMU_MISSING "a build of libzip and pugixml for this cross build")
endif()
if(NOT TARN_FMU_SUPPORTED)
  if(TARN_BUILD_TESTS)
    message(FATAL_ERROR "The FMU library and its tests need ${TARN_FMU_MISSING}")
  endif()
  message(STATUS "FMU blocks are left out of this build: they need ${TARN_FMU_MISSING}")
  return()
endif()

# The FMUs tarn makes are plain C, against interfaces/include/tarn/fmi*.h.
enable_language(C)
set(TARN_FMU_PACK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TarnFmuPack.cmake)

# tarn_fmu_binary(<target> SOURCES <c files>... [DEFINITIONS <d>...]): the
# shared library of an FMU, named <target> with the platform's suffix and no
# prefix, exporting the FMI functions only.
function(tarn_fmu_binary target)
  cmake_parse_arguments(B "" "" "SOURCES;DEFINITIONS" ${ARGN})
  add_library(${target} MODULE ${B_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/interfaces/include)
  target_compile_definitions(${target} PRIVATE ${B_DEFINITIONS})
  if(NOT MSVC)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${TARN_WERROR}>:-Werror>)
  endif()
  if(NOT WIN32)
    target_link_options(${target} PRIVATE ${TARN_NO_UNDEFINED})
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    C_STANDARD 99
    C_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fmu-binaries
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fmu-binaries)
endfunction()

# tarn_add_fmu(<file.fmu> DESCRIPTION <template> [BINARY <target>] [VERSION 2|3]
#              [FMI_VERSION <text>] [INTERFACE <element>] [PLATFORM <dir>]
#              [RESOURCE_TEXT <text>] [MODE <mode>] [ESCAPE_DIR <dir>]
#              [WITHOUT_DESCRIPTION] [TARGET <target>])
# Packs the FMU <file.fmu> at build time: the description made from the
# template (@FMI_VERSION@, @FMU_INTERFACE@, @FMU_IDENTIFIER@: by default the
# version's, CoSimulation and the binary's name), the binary under
# binaries/<PLATFORM>/ (by default this platform's directory of the version),
# resources/value.txt holding RESOURCE_TEXT, and what MODE asks for (see
# TarnFmuPack.cmake). The file is added to the custom target TARGET
# (default tarn_fmus), which every build makes.
function(tarn_add_fmu file)
  cmake_parse_arguments(F "WITHOUT_DESCRIPTION" "DESCRIPTION;BINARY;VERSION;FMI_VERSION;INTERFACE;PLATFORM;RESOURCE_TEXT;MODE;ESCAPE_DIR;TARGET" "" ${ARGN})
  if(NOT F_VERSION)
    set(F_VERSION 2)
  endif()
  if(NOT F_TARGET)
    set(F_TARGET tarn_fmus)
  endif()
  if(NOT TARGET ${F_TARGET})
    add_custom_target(${F_TARGET} ALL)
  endif()
  set(FMI_VERSION "${F_FMI_VERSION}")
  if(NOT FMI_VERSION)
    set(FMI_VERSION "${F_VERSION}.0")
  endif()
  set(FMU_INTERFACE CoSimulation)
  if(F_INTERFACE)
    set(FMU_INTERFACE ${F_INTERFACE})
  endif()
  if(NOT F_PLATFORM)
    if(WIN32)
      set(platforms win64 x86_64-windows)
    else()
      set(platforms linux64 x86_64-linux)
    endif()
    math(EXPR index "${F_VERSION} - 2")
    list(GET platforms ${index} F_PLATFORM)
  endif()
  get_filename_component(name ${file} NAME_WE)
  set(FMU_IDENTIFIER ${name})
  set(args -DOUT=${file} -DSTAGE=${CMAKE_CURRENT_BINARY_DIR}/fmu-stage/${name})
  set(depends ${TARN_FMU_PACK_SCRIPT})
  if(F_BINARY)
    set(FMU_IDENTIFIER ${F_BINARY})
    list(APPEND args -DBINARY=$<TARGET_FILE:${F_BINARY}>
         -DBINARY_ENTRY=binaries/${F_PLATFORM}/${F_BINARY}${CMAKE_SHARED_MODULE_SUFFIX})
    list(APPEND depends ${F_BINARY})
  endif()
  if(F_DESCRIPTION AND NOT F_WITHOUT_DESCRIPTION)
    set(description ${CMAKE_CURRENT_BINARY_DIR}/fmu-descriptions/${name}.xml)
    configure_file(${F_DESCRIPTION} ${description} @ONLY)
    list(APPEND args -DDESCRIPTION=${description})
    list(APPEND depends ${description})
  endif()
  if(DEFINED F_RESOURCE_TEXT)
    list(APPEND args -DRESOURCE_TEXT=${F_RESOURCE_TEXT})
  endif()
  if(F_MODE)
    list(APPEND args -DMODE=${F_MODE} -DESCAPE_DIR=${F_ESCAPE_DIR})
  endif()
  add_custom_command(OUTPUT ${file}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${TARN_FMU_PACK_SCRIPT}
    DEPENDS ${depends}
    COMMENT "Packing ${name}.fmu" VERBATIM)
  add_custom_target(${F_TARGET}_${name} DEPENDS ${file})
  add_dependencies(${F_TARGET} ${F_TARGET}_${name})
endfunction()

add_subdirectory(platform/fmu)
# The example ECU's FMU and a copy of its model, side by side in the build.
set(TARN_ECU_DIR ${PROJECT_BINARY_DIR}/examples/fmu)
add_subdirectory(examples/fmu)
if(TARN_BUILD_TESTS OR TARN_BUILD_BENCH)
  set(TARN_FMU_FIXTURES_DIR ${PROJECT_BINARY_DIR}/tests/fmu/fmus)
  set(TARN_FMU_ESCAPE_DIR ${PROJECT_BINARY_DIR}/tests/fmu/scratch/escaped)
  add_subdirectory(tests/fmu/fixtures)
endif()
