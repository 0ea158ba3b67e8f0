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
    " PASS_REGULAR_EXPRESSION [==[test result: ok\\. 1 passed; 0 failed]==]")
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
