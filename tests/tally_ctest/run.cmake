# Run by CTest: builds tests/tally_ctest (a runner with a passing, a failing,
# an ignored and a vanishing check, and a program of self-registered checks
# with cases, a skip at run time and a fixture), lets tally_discover_checks
# make their CTest tests, then runs them with CTest, the vanishing check
# gone, and reads what CTest reports for each.
#
#   SOURCE_DIR, WORK_DIR, GENERATOR, MAKE_PROGRAM, CXX_COMPILER, CXX_FLAGS,
#   BUILD_TYPE, TOOLCHAIN, TALLY_LIB, TALLY_MAIN_LIB, PROCESS_LIB, PLATFORM_LIB, TALLY_INCLUDE,
#   PLATFORM_INCLUDE

include(${CMAKE_CURRENT_LIST_DIR}/../packaging/common.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(build "${WORK_DIR}/build")
unset(ENV{TALLY_OUTCOMES_VANISH})
configure_project("${SOURCE_DIR}/tests/tally_ctest" "${build}"
                  "-DTALLY_LIB=${TALLY_LIB}" "-DTALLY_MAIN_LIB=${TALLY_MAIN_LIB}"
                  "-DPROCESS_LIB=${PROCESS_LIB}"
                  "-DPLATFORM_LIB=${PLATFORM_LIB}"
                  "-DTALLY_INCLUDE=${TALLY_INCLUDE}" "-DPLATFORM_INCLUDE=${PLATFORM_INCLUDE}"
                  "-DTALLY_CMAKE_DIR=${SOURCE_DIR}/cmake")
run("${CMAKE_COMMAND}" --build "${build}")

# The tests as discovered, the vanishing check among them; it is gone when
# they run.
set(ENV{TALLY_OUTCOMES_VANISH} 1)
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${build}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "CTest passed a run with a failing and a vanished check:\n${out}\n${err}")
endif()
set(expected
    "outcomes::tests::passes [.]+ +Passed"
    "outcomes::tests::fails_printing_zero_failed [.]+[*]+Failed"
    "outcomes::tests::ignored [.]+[*]+Skipped"
    "outcomes::tests::vanishes [.]+[*]+Failed +Error regular expression found in output"
    "self::passes [.]+ +Passed"
    "self::cases/one [.]+ +Passed"
    "self::cases/two [.]+ +Passed"
    "self::skips_at_run_time [.]+[*]+Skipped"
    "self::fails_printing_a_skip_summary [.]+[*]+Failed"
    "self::fixture [.]+ +Passed"
    "70% tests passed, 3 tests failed out of 10")
foreach(line IN LISTS expected)
  if(NOT out MATCHES "${line}")
    message(FATAL_ERROR "CTest's report lacks `${line}`:\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "CTest reported each outcome as it was")
