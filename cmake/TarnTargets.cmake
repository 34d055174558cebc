# Shared settings for tarn's own targets.

# Warnings for our own code only; third-party code keeps its own flags.
add_library(tarn_warnings INTERFACE)
if(MSVC)
  target_compile_options(tarn_warnings INTERFACE /W4 $<$<BOOL:${TARN_WERROR}>:/WX>)
else()
  target_compile_options(tarn_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wold-style-cast
    $<$<BOOL:${TARN_WERROR}>:-Werror>)
  # g++ 12 at -O3 reports overlapping copies inside std::string that cannot
  # happen (a known false positive); keep it a warning so Release builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(tarn_warnings INTERFACE -Wno-error=restrict)
  endif()
endif()

# Shared objects: RUNPATH rather than RPATH, so the platform's library search
# (LD_LIBRARY_PATH) can put another adapter library in place of the stand-in.
if(NOT WIN32 AND NOT APPLE)
  add_link_options(-Wl,--enable-new-dtags)
endif()

# A deliverable's file extension on this platform.
if(WIN32)
  set(TARN_MEX_SUFFIX .mexw64)
else()
  set(TARN_MEX_SUFFIX .mexa64)
endif()

# AddressSanitizer and UndefinedBehaviorSanitizer over everything the build
# compiles and links (TARN_SANITIZE: the sanitize and fuzz presets), stopping
# at the first report.
if(TARN_SANITIZE)
  set(sanitizers -fsanitize=address,undefined,float-cast-overflow)
  add_compile_options(${sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(${sanitizers})
endif()

# Shared objects of tarn's are linked with every symbol resolved, but where
# clang's sanitizers are built in: clang puts their runtime in the executable
# that loads the object, which resolves the object's calls into it.
set(TARN_NO_UNDEFINED -Wl,--no-undefined)
if(TARN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TARN_NO_UNDEFINED)
endif()

# tarn_shared_library(<name> SHARED|MODULE|OBJECT <source>...): a library that
# is, or goes into, a shared object of tarn's (a deliverable, an adapter
# library, the atom table): position-independent, every symbol hidden but
# those its sources mark for export.
function(tarn_shared_library name kind)
  add_library(${name} ${kind} ${ARGN})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# tarn_add_block(name): the deliverable <name> from blocks/<name>.cpp, the
# framework and the host's interface source (tarn_mex_interface). Named after
# its block with the host's extension, no prefix, exporting mexFunction and
# mexfilerequiredapiversion only.
function(tarn_add_block name)
  tarn_shared_library(${name} MODULE ${name}.cpp)
  target_link_libraries(${name} PRIVATE tarn_framework tarn_mex_interface tarn_warnings)
  if(WIN32)
    # Bound by ordinal alone through the import library made from the
    # module-definition file, so the vendor's CanAdapter.dll serves as well.
    target_link_libraries(${name} PRIVATE tarn_can_ordinals)
  else()
    target_link_libraries(${name} PRIVATE CanAdapter tarnatoms)
    # Only the libraries a block calls become its imports; the deliverables
    # find them beside themselves unless the library search says otherwise.
    target_link_options(${name} PRIVATE -Wl,--as-needed ${TARN_NO_UNDEFINED})
    set_target_properties(${name} PROPERTIES
      BUILD_RPATH "$ORIGIN" BUILD_RPATH_USE_ORIGIN ON INSTALL_RPATH "$ORIGIN")
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ${TARN_MEX_SUFFIX})
endfunction()

# The adapter library's operations and the stand-in's extras, from the one
# list of each (TARN_CAN_OPERATIONS: "ordinal=name" items; TARN_CAN_EXTRAS:
# names).
include(TarnCanLists)
set(tarn_interfaces_dir ${PROJECT_SOURCE_DIR}/interfaces/include)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${tarn_interfaces_dir}/tarn/can_operations.inc ${tarn_interfaces_dir}/tarn/can_adapter_extras.inc)
tarn_read_can_lists(${tarn_interfaces_dir})

# tarn_can_def(<file> [WITHOUT <ordinal>] [EXTRAS <name>...]): writes the
# module-definition file <file> for CanAdapter.dll: every operation at its
# ordinal with no name (NONAME), but the one WITHOUT names, then the EXTRAS by
# name at ordinals from 100 on, clear of the vendor's. The file is rewritten
# only when its text changes.
function(tarn_can_def file)
  cmake_parse_arguments(D "" "WITHOUT" "EXTRAS" ${ARGN})
  set(text "LIBRARY CanAdapter.dll\nEXPORTS\n")
  set(left_out FALSE)
  foreach(item IN LISTS TARN_CAN_OPERATIONS)
    string(REPLACE "=" ";" item "${item}")
    list(GET item 0 ordinal)
    list(GET item 1 name)
    if(ordinal STREQUAL "${D_WITHOUT}")
      set(left_out TRUE)
    else()
      string(APPEND text "  ${name} @${ordinal} NONAME\n")
    endif()
  endforeach()
  if(DEFINED D_WITHOUT AND NOT left_out)
    message(FATAL_ERROR "tarn_can_def: no operation has ordinal ${D_WITHOUT}")
  endif()
  set(ordinal 100)
  foreach(name IN LISTS D_EXTRAS)
    string(APPEND text "  ${name} @${ordinal}\n")
    math(EXPR ordinal "${ordinal} + 1")
  endforeach()
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()
