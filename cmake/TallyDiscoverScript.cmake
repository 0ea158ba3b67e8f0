# Run by tally_discover_checks at build time: lists the checks of RUNNER and
# writes OUTPUT, a CTest file with one test per check.
#   RUNNER, EMULATOR, OUTPUT, TEST_PREFIX, EXTRA_ARGS, PROPERTIES: see there.

cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)

execute_process(
  COMMAND ${EMULATOR} "${RUNNER}" --list --format terse
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the checks of ${RUNNER} failed (status ${status}):\n${errors}")
endif()

# The ignored checks, which CTest shows as skipped: `--ignored` lists only
# them. With --include-ignored or --ignored among the extra arguments they
# run as any other check.
execute_process(
  COMMAND ${EMULATOR} "${RUNNER}" --list --ignored --format terse
  RESULT_VARIABLE status
  OUTPUT_VARIABLE ignored_listing
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "listing the ignored checks of ${RUNNER} failed (status ${status}):\n${errors}")
endif()
set(ignored "")
if(NOT "--include-ignored" IN_LIST EXTRA_ARGS AND NOT "--ignored" IN_LIST EXTRA_ARGS)
  string(REPLACE "\n" ";" ignored_lines "${ignored_listing}")
  foreach(line IN LISTS ignored_lines)
    if(line MATCHES "^(.+): test$")
      list(APPEND ignored "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

# The exit status decides, as the runner gives it: 0 when the check passed,
# 101 when it failed, whatever the check printed. No expression may hold a
# semicolon: a test property is a list, and CTest would take the parts for
# separate expressions.
#  - A name that selects no check (one renamed or removed since the listing)
#    runs nothing and ends with 0: "running 0 tests" fails it.
#  - An ignored check does not run, so nothing but the runner's own report
#    can match: its summary of one ignored check skips the test.
set(vanished [==[running 0 tests]==])
set(skipped [==[test result: ok\. 0 passed. 0 failed. 1 ignored]==])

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
    " FAIL_REGULAR_EXPRESSION [==[${vanished}]==]")
  if(name IN_LIST ignored)
    string(APPEND script " SKIP_REGULAR_EXPRESSION [==[${skipped}]==]")
  endif()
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
