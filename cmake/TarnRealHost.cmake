# What a MATLAB user needs in the package's real-host/ beside the block
# sources: CanAdapter.lib, the ordinal-only import library of the vendor's
# CanAdapter.dll in the Microsoft short-import format that both Microsoft's
# linker and MinGW-w64's GNU ld read, and the scripts that build the blocks,
# set them up, lay them out in a library and run the loopback example
# (packaging/real-host). Included by TarnPackage.cmake, after it has written
# the module-definition file <tarn_package_dir>/CanAdapter.def.

set(tarn_real_host_def ${tarn_package_dir}/CanAdapter.def)
set(tarn_real_host_lib ${tarn_package_dir}/CanAdapter.lib)

# llvm-dlltool writes the short-import format (one small member per
# operation, ordinal only, as lib /def does); MinGW-w64's dlltool writes its
# own long format. Without it every build but the demo's stops at this file
# and says what to install.
find_program(TARN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14
  DOC "llvm-dlltool, which makes the Microsoft-format import library CanAdapter.lib (Debian: llvm)")
if(TARN_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${tarn_real_host_lib}
    COMMAND ${TARN_LLVM_DLLTOOL} -m i386:x86-64 -d ${tarn_real_host_def} -l ${tarn_real_host_lib}
    DEPENDS ${tarn_real_host_def}
    COMMENT "CanAdapter.lib, the import library of CanAdapter.dll by ordinal, for the real host")
else()
  add_custom_command(OUTPUT ${tarn_real_host_lib}
    COMMAND ${CMAKE_COMMAND} -E echo "CanAdapter.lib needs llvm-dlltool, which is not installed (Debian: apt-get install llvm)"
    COMMAND ${CMAKE_COMMAND} -E false
    COMMENT "CanAdapter.lib, the import library of CanAdapter.dll by ordinal, for the real host")
endif()
add_custom_target(tarn_real_host_import_library ALL DEPENDS ${tarn_real_host_lib})
install(FILES ${tarn_real_host_lib} DESTINATION real-host)

# The scripts, with their private helpers (the one table of the blocks).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/real-host/ DESTINATION real-host)
