# Run by CTest: installs the build into a scratch prefix, moves the prefix
# elsewhere (the packages must not depend on where they were installed),
# checks that no installed file names the source or build tree, then
# configures, builds and runs the consumer project against the moved prefix.
#
#   BUILD_DIR, SOURCE_DIR   the project's build and source trees
#   WORK_DIR                scratch directory, emptied first
#   GENERATOR, MAKE_PROGRAM, CXX_COMPILER, CXX_FLAGS, BUILD_TYPE, TOOLCHAIN,
#   EMULATOR                how the consumer is built and its programs run
#   SCAN_BINARIES           whether compiled files are searched for paths too
#                           (not where they carry debug information)
#   EXTRA_ARGS              further cache entries for the consumer

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE ";" " " shown "${ARGN}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(stage "${WORK_DIR}/stage")
set(prefix "${WORK_DIR}/prefix")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${stage}")
file(RENAME "${stage}" "${prefix}")

foreach(package vesh tally vesh_platform)
  file(GLOB_RECURSE found "${prefix}/*/${package}-config.cmake"
                          "${prefix}/*/${package}-config-version.cmake")
  list(LENGTH found count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "the prefix lacks the package files of ${package}: ${found}")
  endif()
endforeach()

file(GLOB_RECURSE installed LIST_DIRECTORIES false "${prefix}/*")
foreach(file IN LISTS installed)
  if(NOT SCAN_BINARIES AND NOT file MATCHES "\\.(cmake|h)$")
    continue()
  endif()
  foreach(tree "${SOURCE_DIR}" "${BUILD_DIR}" "${stage}")
    file(STRINGS "${file}" hits REGEX "${tree}")
    if(hits)
      message(FATAL_ERROR "${file} names ${tree}:\n${hits}")
    endif()
  endforeach()
endforeach()

set(build "${WORK_DIR}/build")
set(configure "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/tests/consumer" -B "${build}"
    -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
if(MAKE_PROGRAM)
  list(APPEND configure "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
if(TOOLCHAIN)
  # A cross build looks for packages under its target's root only: let it
  # look under the prefix too.
  list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-DCMAKE_FIND_ROOT_PATH=${prefix}")
else()
  list(APPEND configure "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
endif()
run(${configure} ${EXTRA_ARGS})
run("${CMAKE_COMMAND}" --build "${build}" --parallel 2)

run(${EMULATOR} "${build}/enqueue_drain${SUFFIX}")
message(STATUS "enqueue_drain: ${output}")
run(${EMULATOR} "${build}/two_checks${SUFFIX}")
if(NOT output MATCHES "test result: ok\\. 2 passed; 0 failed")
  message(FATAL_ERROR "two_checks did not report two passed checks:\n${output}")
endif()
# The checks as CTest found them, one test each.
run("${CMAKE_CTEST_COMMAND}" --test-dir "${build}" --output-on-failure)
if(NOT output MATCHES "100% tests passed, 0 tests failed out of 2")
  message(FATAL_ERROR "CTest did not run the two checks of two_checks:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "consumer built and ran against the installed packages")
