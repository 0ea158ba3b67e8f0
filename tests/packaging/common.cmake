# Helpers of the packaging tests (run with cmake -P).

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
