# Run by CTest: the quick start, then the install, as a new user runs them
# from a fresh clone: copies the source tree's files (as a clone has them),
# runs scripts/run-checks.sh there, then `cmake --install build/release
# --prefix PREFIX`, and checks that the prefix holds each library with its
# CMake package, its pkg-config file and its headers, and the programs.
# Then the `uninstall` target: nothing of the install is left, and a file
# of another's in the prefix stays.
#
#   SOURCE_DIR   the project's source tree
#   WORK_DIR     scratch directory, emptied first
#   LIBDIR       the libraries' directory below the prefix

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(clone "${WORK_DIR}/clone")
file(MAKE_DIRECTORY "${clone}" "${WORK_DIR}/tmp")
# What a clone holds: git's list of the files it tracks or would track (so
# uncommitted work counts too), or outside a git work tree every top-level
# entry but the build trees.
find_program(GIT git)
set(files "")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" -c core.quotePath=false
                          ls-files --cached --others --exclude-standard
                  RESULT_VARIABLE status OUTPUT_VARIABLE listed ERROR_QUIET)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" files "${listed}")
  endif()
endif()
if(files)
  foreach(file IN LISTS files)
    if(file AND EXISTS "${SOURCE_DIR}/${file}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${file}")
      get_filename_component(dir "${file}" DIRECTORY)
      file(COPY "${SOURCE_DIR}/${file}" DESTINATION "${clone}/${dir}")
    endif()
  endforeach()
else()
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*" "${SOURCE_DIR}/.*")
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^(build|build-.*|out|\\.git|\\.cache|CMakeUserPresets\\.json)$")
      file(COPY "${SOURCE_DIR}/${entry}" DESTINATION "${clone}")
    endif()
  endforeach()
endif()

# The checks use fixed names under the temporary directory: a directory of
# their own, apart from the build tree's tests that run beside this one.
set(ENV{TMPDIR} "${WORK_DIR}/tmp")
run(bash "${clone}/scripts/run-checks.sh")
if(NOT output MATCHES "test result: ok\\. 84 passed; 0 failed")
  message(FATAL_ERROR "scripts/run-checks.sh did not pass the 84 checks:\n${output}")
endif()

set(prefix "${WORK_DIR}/prefix")
file(WRITE "${prefix}/include/other.h" "another project's header\n")
run("${CMAKE_COMMAND}" --install "${clone}/build/release" --prefix "${prefix}")

foreach(file
    "${LIBDIR}/libvesh.a" "${LIBDIR}/libtally.a" "${LIBDIR}/libvesh_platform.a"
    "${LIBDIR}/cmake/vesh/vesh-config.cmake" "${LIBDIR}/cmake/tally/tally-config.cmake"
    "${LIBDIR}/cmake/vesh_platform/vesh_platform-config.cmake"
    "${LIBDIR}/pkgconfig/vesh.pc" "${LIBDIR}/pkgconfig/tally.pc"
    "${LIBDIR}/pkgconfig/vesh_platform.pc"
    include/vesh/version.h include/vesh/common/spool.h include/vesh/platform/platform.h
    include/tally/tally.h bin/vesh-spool bin/vesh_checks)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "the install after the quick start lacks ${file}")
  endif()
endforeach()

run("${CMAKE_COMMAND}" --build "${clone}/build/release" --target uninstall)
file(GLOB_RECURSE left LIST_DIRECTORIES true RELATIVE "${prefix}" "${prefix}/*")
list(SORT left)
set(kept bin include include/other.h lib lib/cmake lib/pkgconfig)
if(NOT LIBDIR STREQUAL "lib")
  list(APPEND kept "${LIBDIR}" "${LIBDIR}/cmake" "${LIBDIR}/pkgconfig")
  list(SORT kept)
endif()
if(NOT left STREQUAL kept)
  message(FATAL_ERROR "after uninstall the prefix holds ${left}, not ${kept}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "the quick start's build installed and uninstalled")
