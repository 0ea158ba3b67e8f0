# Run by tally_discover_checks at build time: lists the checks of RUNNER and
# writes OUTPUT, a CTest file with one test per check.
#   RUNNER, EMULATOR, OUTPUT, TEST_PREFIX, EXTRA_ARGS, PROPERTIES: see there.

execute_process(
  COMMAND ${EMULATOR} "${RUNNER}" --list --format terse
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the checks of ${RUNNER} failed (status ${status}):\n${errors}")
endif()

# The exit status decides, as the runner gives it: 0 when the check passed,
# 101 when it failed, whatever the check printed. No expression may hold a
# semicolon: a test property is a list, and CTest would take the parts for
# separate expressions.
#  - A name that selects no check (one renamed or removed since the listing)
#    runs nothing and ends with 0: "running 0 tests" fails it.
#  - A check that is ignored, or that skips itself when it runs
#    (TALLY_SKIP), ends the report with a summary of one ignored check, which
#    skips the test. The summary must end the output ($: the end of the
#    text, after the report's closing line ends), so that a failed check
#    that printed those words is not taken for skipped.
set(vanished [==[running 0 tests]==])
set(skipped [==[test result: ok\. 0 passed. 0 failed. 1 ignored. [^
]*[
]*$]==])

set(script "# The checks of ${RUNNER}, one CTest test each.\n")
string(REPLACE "\n" ";" lines "${listing}")
set(count 0)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^(.+): test$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(test "${TEST_PREFIX}${name}")
  set(args "")
  foreach(a IN LISTS EXTRA_ARGS)
    string(APPEND args " [==[${a}]==]")
  endforeach()
  set(emulator "")
  foreach(e IN LISTS EMULATOR)
    string(APPEND emulator "[==[${e}]==] ")
  endforeach()
  string(APPEND script
    "add_test([==[${test}]==] ${emulator}[==[${RUNNER}]==] --exact [==[${name}]==]"
    " --test-threads 1 --color never${args})\n"
    "set_tests_properties([==[${test}]==] PROPERTIES"
    " FAIL_REGULAR_EXPRESSION [==[${vanished}]==] SKIP_REGULAR_EXPRESSION [==[${skipped}]==]")
  set(props "${PROPERTIES}")
  while(props)
    list(POP_FRONT props key value)
    string(APPEND script " ${key} [==[${value}]==]")
  endwhile()
  string(APPEND script ")\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${RUNNER} listed no checks")
endif()
file(WRITE "${OUTPUT}" "${script}")
