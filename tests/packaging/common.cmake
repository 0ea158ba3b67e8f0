# Helpers of the tests that install the build or build a project of their
# own (run with cmake -P): the packaging tests, tests/consumer and
# tests/tally_ctest.

# run(COMMAND...): runs the command, fails the test with its output when it
# fails; its standard output lands in `output`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE ";" " " shown "${ARGN}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# install_moved(BUILD_DIR PREFIX): installs the build tree into a stage beside
# PREFIX, then moves the stage to PREFIX, so that what is tested against it
# cannot lean on the place it was installed to.
function(install_moved build_dir prefix)
  file(REMOVE_RECURSE "${prefix}" "${prefix}-stage")
  run("${CMAKE_COMMAND}" --install "${build_dir}" --prefix "${prefix}-stage")
  file(RENAME "${prefix}-stage" "${prefix}")
endfunction()

# configure_project(SOURCE BUILD [ARGS...]): configures the project in SOURCE
# into BUILD as the test was told to build (GENERATOR, MAKE_PROGRAM,
# BUILD_TYPE, CXX_FLAGS, and TOOLCHAIN for a cross build, else CXX_COMPILER),
# with ARGS added.
function(configure_project source build)
  set(configure "${CMAKE_COMMAND}" -S "${source}" -B "${build}" -G "${GENERATOR}"
      "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" ${ARGN})
  if(MAKE_PROGRAM)
    list(APPEND configure "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
  endif()
  if(TOOLCHAIN)
    list(APPEND configure "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
  else()
    list(APPEND configure "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
  endif()
  run(${configure})
endfunction()
