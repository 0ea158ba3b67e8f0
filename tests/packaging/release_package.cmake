# Run by CTest: makes the release package of the build tree with CPack
# (cmake/Packaging.cmake) and reads what it holds. Natively the .deb: its
# control fields (dpkg-deb --info), every file it installs and nothing
# outside /usr (dpkg-deb --contents); in the Windows build the .zip
# (unzip -l): the two programs and nothing else. Then the runner, unpacked
# from the package, lists its 84 checks (through EMULATOR in the Windows
# build): the package's programs run by themselves.
#
#   BUILD_DIR   the build tree
#   WORK_DIR    scratch directory, emptied first
#   VERSION     the project's version
#   WINDOWS     ON in the Windows build
#   EMULATOR    what runs a Windows program here, if anything
#   CPACK, DPKG_DEB, UNZIP   the tools

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
run("${CPACK}" --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")

# require_lines(TEXT WHAT LINE...): each LINE (a regular expression) matches
# a whole line of TEXT.
function(require_lines text what)
  foreach(line IN LISTS ARGN)
    if(NOT "\n${text}\n" MATCHES "\n${line}\n")
      message(FATAL_ERROR "${what} lacks a line `${line}`:\n${text}")
    endif()
  endforeach()
endfunction()

if(WINDOWS)
  set(package "${WORK_DIR}/vesh-${VERSION}-windows-x86_64.zip")
  if(NOT EXISTS "${package}")
    file(GLOB made "${WORK_DIR}/*.zip")
    message(FATAL_ERROR "no ${package}; CPack made: ${made}")
  endif()
  run("${UNZIP}" -Z1 "${package}")
  string(REGEX REPLACE "\n$" "" listed "${output}")
  string(REPLACE "\n" ";" entries "${listed}")
  list(FILTER entries EXCLUDE REGEX "/$")  # the directories
  list(SORT entries)
  set(top "vesh-${VERSION}-windows-x86_64")
  set(expected "${top}/bin/vesh-spool.exe" "${top}/bin/vesh_checks.exe")
  if(NOT entries STREQUAL expected)
    message(FATAL_ERROR "the zip holds ${entries}, not just ${expected}")
  endif()
  run("${UNZIP}" -l "${package}")  # as a person reads it
  message(STATUS "${output}")
  run("${UNZIP}" -q "${package}" -d "${WORK_DIR}/unpacked")
  set(runner "${WORK_DIR}/unpacked/${top}/bin/vesh_checks.exe")
else()
  file(GLOB packages "${WORK_DIR}/vesh_${VERSION}_*.deb")
  list(LENGTH packages count)
  if(NOT count EQUAL 1)
    file(GLOB made "${WORK_DIR}/*")
    message(FATAL_ERROR "not one vesh_${VERSION}_<architecture>.deb; CPack made: ${made}")
  endif()
  run("${DPKG_DEB}" --field "${packages}" Package Version Section Depends)
  require_lines("${output}" "the .deb's control"
    "Package: vesh" "Version: ${VERSION}" "Section: libdevel"
    # the libraries' packages, and what dpkg-shlibdeps found the programs need
    "Depends: libsqlite3-dev, nlohmann-json3-dev, .*libc6 .*libsqlite3-0 .*libstdc\\+\\+6.*")
  run("${DPKG_DEB}" --info "${packages}")
  message(STATUS "${output}")
  run("${DPKG_DEB}" --contents "${packages}")
  set(contents "${output}")
  string(REGEX REPLACE "[^\n]* \\./" "./" paths "${contents}")  # the paths alone
  set(lib "\\./usr/lib")
  require_lines("${paths}" "the .deb's contents"
    "\\./usr/bin/vesh-spool" "\\./usr/bin/vesh_checks"
    "${lib}/libvesh\\.a" "${lib}/libtally\\.a" "${lib}/libvesh_platform\\.a"
    "\\./usr/include/vesh/common/spool\\.h" "\\./usr/include/vesh/hook_idle\\.h"
    "\\./usr/include/vesh/platform/platform\\.h" "\\./usr/include/vesh/version\\.h"
    "\\./usr/include/tally/tally\\.h"
    "${lib}/cmake/vesh/vesh-config\\.cmake" "${lib}/cmake/vesh/vesh-config-version\\.cmake"
    "${lib}/cmake/tally/tally-config\\.cmake" "${lib}/cmake/tally/TallyDiscover\\.cmake"
    "${lib}/cmake/vesh_platform/vesh_platform-config\\.cmake"
    "${lib}/pkgconfig/vesh\\.pc" "${lib}/pkgconfig/tally\\.pc"
    "${lib}/pkgconfig/vesh_platform\\.pc")
  string(REGEX MATCHALL "\n\\./[^\n]*" all "\n${paths}")
  foreach(path IN LISTS all)
    if(NOT path MATCHES "^\n\\./(usr/.*)?$")
      message(FATAL_ERROR "the .deb installs outside /usr:${path}")
    endif()
  endforeach()
  # What dpkg installs is the system's: root's, the programs for all to run.
  require_lines("${contents}" "the .deb's owners and modes"
    "-rwxr-xr-x root/root .* \\./usr/bin/vesh_checks")
  run("${DPKG_DEB}" -x "${packages}" "${WORK_DIR}/unpacked")
  set(runner "${WORK_DIR}/unpacked/usr/bin/vesh_checks")
endif()

run(${EMULATOR} "${runner}" --list --format terse)
string(REGEX MATCHALL ": test" tests "${output}")
list(LENGTH tests count)
if(NOT count EQUAL 84)
  message(FATAL_ERROR "the packaged runner lists ${count} checks, not 84:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
