include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
install(TARGETS ostrane EXPORT OstraneTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ostrane-smb-worker ostrane-pdf-worker RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/ostrane)

# Installed programs find the library through a RUNPATH relative to where they lie, so they start
# from any prefix, or after the prefix moved, with no LD_LIBRARY_PATH.
function(ostrane_install_program target)
  file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libdir}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
if(TARGET brevane)
  ostrane_install_program(brevane)
  # Browsers find a native-messaging helper through a host manifest named after the host; its name
  # takes lower-case letters, digits, "_" and "." only.
  install(CODE "set(BREVANE_HOST_NAME com.pellmorrow.brevane)
set(BREVANE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(BREVANE_MANIFEST_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/brevane-host-manifest.json.in\")
set(BREVANE_MANIFEST_SCRATCH \"${PROJECT_BINARY_DIR}/brevane-host-manifest\")")
  install(SCRIPT cmake/InstallBrevaneManifest.cmake)
endif()
# The worker program's own headers need libsmbclient's, the stream task's connection OpenSSL's, the
# session engine and libcurl's close-on-exec helpers libcurl's: none of them is part of the interface.
install(DIRECTORY src/platform src/keychain src/ostrane src/fileprovider
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrane FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h"
        REGEX "/ostrane/smb/worker(/|$)" EXCLUDE
        PATTERN "FileProviderStreamTaskConnection.hpp" EXCLUDE PATTERN "URLSessionEngine.hpp" EXCLUDE
        PATTERN "CurlCloseOnExec.hpp" EXCLUDE)
install(EXPORT OstraneTargets NAMESPACE Ostrane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrane)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/OstraneConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(nlohmann_json 3)
include("${CMAKE_CURRENT_LIST_DIR}/OstraneTargets.cmake")
]=])
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/OstraneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OstraneConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrane)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OstraneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OstraneConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/OstraneConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrane)

# Only the shared library is installed: the libraries it links are its own business, so ostrane.pc
# names none of them (a Requires.private line would make pkg-config want them even for --cflags).
# ostrane.pc finds the prefix from its own folder, so `cmake --install --prefix P` (or moving the
# installed tree) needs no other configuration. Folders given as absolute paths stay as given.
set(pc_folder ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${pc_folder})
  set(pc_prefix ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH pc_up /${pc_folder} /)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(pc_prefix "\${pcfiledir}/${pc_up}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${kind}})
    set(pc_${kind} ${CMAKE_INSTALL_${kind}})
  else()
    set(pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/ostrane.pc
"prefix=${pc_prefix}
libdir=${pc_LIBDIR}
includedir=${pc_INCLUDEDIR}/ostrane
Name: ostrane
Description: Remote file access (SMB, SFTP, FTP, WebDAV) and file providers for media players
Version: ${PROJECT_VERSION}
Requires: nlohmann_json >= 3
Libs: -L\${libdir} -lostrane
Cflags: -I\${includedir} -std=c++20
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ostrane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
