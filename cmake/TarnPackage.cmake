# Install rules and the packages: tarn-<version>-<system>, a tar.gz on Linux,
# a zip on Windows. Each holds the deliverables built for tarnsim, tarnsim,
# the stand-in adapter library, the examples, what a real-host build needs,
# the package README, tarn's README as its manual, and the license.
set(TARN_PACKAGE_NAME tarn-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME})
set(tarn_package_dir ${PROJECT_BINARY_DIR}/packaging)

# The programs and libraries. Outside Windows every file in bin carries
# RUNPATH $ORIGIN and finds its libraries beside it, wherever the package is
# unpacked. On Windows the stand-in CanAdapter.dll goes into a folder of its
# own, so that unpacking the package beside the blocks never puts it in
# front of the vendor's.
if(WIN32)
  install(TARGETS ${TARN_BLOCKS} tarnsim RUNTIME DESTINATION bin LIBRARY DESTINATION bin)
  install(FILES $<TARGET_FILE:CanAdapter> DESTINATION stand-in)
else()
  install(TARGETS ${TARN_BLOCKS} CanAdapter tarnatoms LIBRARY DESTINATION bin)
  install(TARGETS tarnsim RUNTIME DESTINATION bin)
  if(TARGET tarn_socketcan)
    install(TARGETS tarn_socketcan LIBRARY DESTINATION bin/socketcan)
  endif()
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples)
# The example ECU's FMU, a build product, beside its model.
if(TARN_FMU_SUPPORTED)
  install(FILES ${TARN_ECU_DIR}/ecu.fmu DESTINATION examples/fmu)
endif()

# What the real host's mex needs: the block sources, the framework, the
# bottom layer's interfaces the deliverables bind (TARN_REAL_HOST_INTERFACES,
# not the stand-in host's or library's), and the module-definition file of
# the import library; TarnRealHost.cmake adds the import library itself
# and the scripts.
foreach(block IN LISTS TARN_BLOCKS)
  install(FILES ${PROJECT_SOURCE_DIR}/blocks/${block}.cpp DESTINATION real-host/blocks)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/framework/include/ DESTINATION real-host/framework/include)
foreach(header IN LISTS TARN_REAL_HOST_INTERFACES)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/interfaces/include/${header} DESTINATION real-host/interfaces/include/${dir})
endforeach()
tarn_can_def(${tarn_package_dir}/CanAdapter.def)
install(FILES ${tarn_package_dir}/CanAdapter.def DESTINATION real-host)
include(TarnRealHost)

# The package README, from packaging/README.md.in: the parts that differ
# between the systems.
set(TARN_PACKAGE_DELIVERABLES)
foreach(block IN LISTS TARN_BLOCKS)
  list(APPEND TARN_PACKAGE_DELIVERABLES ${block}${TARN_MEX_SUFFIX})
endforeach()
list(JOIN TARN_BLOCKS "`, `" TARN_PACKAGE_BLOCK_LIST)
list(JOIN TARN_PACKAGE_DELIVERABLES ", " TARN_PACKAGE_DELIVERABLES)
if(WIN32)
  set(TARN_PACKAGE_CONTENTS
    "| `bin/` | `tarnsim.exe` and the deliverables `${TARN_PACKAGE_DELIVERABLES}`, built for tarnsim |\n"
    "| `stand-in/` | `CanAdapter.dll`, the stand-in adapter library over a virtual bus, in a folder of its own so that it never stands in front of the vendor's `CanAdapter.dll`: copy it into `bin/` to run the examples |\n")
  set(TARN_PACKAGE_RUN
    "On the stand-in's virtual bus, with the stand-in beside the blocks:\n\n"
    "```\ncopy stand-in\\CanAdapter.dll bin\\\nbin\\tarnsim.exe run examples\\loopback.toml\n```\n\n"
    "With the vendor's `CanAdapter.dll` beside the blocks in place of the stand-in, the same\n"
    "deliverables drive the real adapter (`tarnsim.exe run model.toml --realtime`).\n")
else()
  set(TARN_PACKAGE_CONTENTS
    "| `bin/` | `tarnsim` and the deliverables `${TARN_PACKAGE_DELIVERABLES}`, built for tarnsim, with the libraries they find beside them: `libCanAdapter.so`, the stand-in adapter library over a virtual bus, and `libtarnatoms.so`, the global atom table |\n")
  if(TARGET tarn_socketcan)
    string(APPEND TARN_PACKAGE_CONTENTS
      "| `bin/socketcan/` | `libCanAdapter.so`, the adapter library over Linux's SocketCAN: `LD_LIBRARY_PATH=bin/socketcan` puts it in front of the stand-in |\n")
  endif()
  set(TARN_PACKAGE_RUN
    "```sh in-package\nbin/tarnsim run examples/loopback.toml\n```\n\n"
    "The programs and libraries find each other through `RUNPATH $ORIGIN`, so the package runs\n"
    "from wherever it is unpacked. `LD_LIBRARY_PATH` puts another `libCanAdapter.so` in front of the stand-in.\n")
endif()
# The texts hold no semicolon, so the items join back whole.
list(JOIN TARN_PACKAGE_CONTENTS "" TARN_PACKAGE_CONTENTS)
list(JOIN TARN_PACKAGE_RUN "" TARN_PACKAGE_RUN)
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.md.in ${tarn_package_dir}/README.md @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/bin-README.txt.in ${tarn_package_dir}/bin-README.txt @ONLY)
install(FILES ${tarn_package_dir}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
install(FILES ${tarn_package_dir}/bin-README.txt DESTINATION bin RENAME README.txt)

# tarn's README as the package's manual, doc/README.md, with the pictures it
# shows beside it. The manual speaks of the package (the README's top
# comment says how it marks what differs): it leaves out what holds only in
# the sources (building, the sources' layout, the fresh-clone commands),
# shows what holds only in the package, and its commands run in the
# unpacked package, bin/tarnsim in place of build/<preset>/bin/tarnsim and
# their output files beside it. Its links to the pictures and the license
# point at the package's, and a link to a file the package lacks keeps only
# its text.

# The text from each OPEN to the next CLOSE, left out, or with KEEP only the
# two markers left out.
function(tarn_manual_marked var open close keep)
  set(text "${${var}}")
  set(done "")
  string(LENGTH "${open}" open_length)
  string(LENGTH "${close}" close_length)
  while(TRUE)
    string(FIND "${text}" "${open}" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${text}" 0 ${at} before)
    math(EXPR at "${at} + ${open_length}")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "${close}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "README.md: \"${open}\" without a \"${close}\" after it")
    endif()
    string(APPEND done "${before}")
    if(keep)
      string(SUBSTRING "${text}" 0 ${end} inside)
      string(APPEND done "${inside}")
    endif()
    math(EXPR end "${end} + ${close_length}")
    string(SUBSTRING "${text}" ${end} -1 text)
  endwhile()
  set(${var} "${done}${text}" PARENT_SCOPE)
endfunction()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md manual)
tarn_manual_marked(manual "<!-- tarn: sources -->" "<!-- tarn: end -->" FALSE)
tarn_manual_marked(manual "```sh fresh-clone\n" "```\n" FALSE)
tarn_manual_marked(manual "<!-- tarn: package" "-->" TRUE)
tarn_manual_marked(manual "<!--" "-->" FALSE)  # the sources' own notes
string(REGEX REPLACE "```sh after-(demo|tests)\n" "```sh in-package\n" manual "${manual}")
string(REGEX REPLACE "build/[a-z-]+/bin" "bin" manual "${manual}")
string(REGEX REPLACE "build/([A-Za-z0-9_.-]+)([^/A-Za-z0-9_.-])" "\\1\\2" manual "${manual}")
string(REPLACE "](docs/" "](" manual "${manual}")
string(REPLACE "](LICENSE)" "](../LICENSE)" manual "${manual}")
string(REPLACE "[bench/README.md](bench/README.md)" "`bench/README.md` in tarn's sources" manual "${manual}")
file(WRITE ${tarn_package_dir}/manual.md "${manual}")
install(FILES ${tarn_package_dir}/manual.md DESTINATION doc RENAME README.md)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION doc)

set(CPACK_PACKAGE_NAME tarn)
set(CPACK_PACKAGE_VENDOR "the tarn developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CAN adapter blocks for Simulink, with a headless host and a virtual bus")
set(CPACK_PACKAGE_FILE_NAME ${TARN_PACKAGE_NAME})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
include(CPack)
