# The release packages, made by CPack from what the install holds
# (`cmake --build <tree> --target package`, or `cpack` in the build tree):
#  - natively a .deb of everything: the libraries, their headers, CMake and
#    pkg-config files, vesh-spool and vesh_checks, under /usr;
#  - in the Windows build a .zip of the programs alone (vesh-spool.exe and
#    vesh_checks.exe, linked statically, so they run with nothing beside
#    them).
# tests/packaging/release_package.cmake makes each and reads what it holds.

set(CPACK_PACKAGE_NAME vesh)
set(CPACK_PACKAGE_VENDOR vesh)
set(CPACK_PACKAGE_CONTACT "vesh developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "vesh: agent records, message spools and handoff state for agent sessions")
set(CPACK_PACKAGE_DESCRIPTION
    "Static libraries and headers of vesh with their CMake and pkg-config packages \
(vesh, tally, vesh_platform), the vesh-spool tool and the vesh_checks runner.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME vesh-${PROJECT_VERSION}-windows-x86_64)
  # The one component installed, into one archive: build tree, project,
  # component, directory in the archive.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};vesh;programs;/")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # vesh_<version>_<architecture>.deb
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  # The programs' shared libraries, by dpkg-shlibdeps; the libraries'
  # packages, which their CMake and pkg-config files ask for.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsqlite3-dev, nlohmann-json3-dev")
endif()
include(CPack)
