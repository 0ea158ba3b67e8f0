# Run by CTest in the Windows cross build: runs the Windows tally_program
# (RUNNER, through EMULATOR) as tally_program_e2e does, and hands its reports
# to this machine's consumers, which the Windows tests cannot start:
# xmllint against SCHEMA, junitparser (PYTHON) and jq. Covers a junit and a
# json report finished after a crash in the process, and a junit report of
# --isolate with a crashing check.
#   RUNNER, EMULATOR, SCHEMA, PYTHON, WORK_DIR

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(ENV{TALLY_PROGRAM_CRASH} 1)

# run_program(NAME ARGS...): the program's report in WORK_DIR/NAME; a report
# after a crash ends with a status that is not 0.
function(run_program name)
  execute_process(COMMAND ${EMULATOR} "${RUNNER}" ${ARGN}
                  RESULT_VARIABLE status OUTPUT_FILE "${WORK_DIR}/${name}" ERROR_VARIABLE err)
  if(status EQUAL 0)
    message(FATAL_ERROR "${name}: the run passed, though a check crashed:\n${err}")
  endif()
endfunction()

# check(NAME COMMAND...): the consumer must take the report WORK_DIR/NAME;
# what it prints must equal `expected` (nothing, for xmllint).
function(check name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ "${WORK_DIR}/${name}" report)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGV1} refused ${name} (${status}):\n${out}\n${err}\n${report}")
  endif()
  if(NOT "${out}" STREQUAL "${expected}")
    message(FATAL_ERROR "${name} as ${ARGV1} reads it:\n${out}\nexpected:\n${expected}\n${report}")
  endif()
endfunction()

set(read_junit [=[
import sys
from junitparser import JUnitXml
for suite in JUnitXml.fromfile(sys.argv[1]):
    print('suite', suite.name, suite.tests, suite.failures, suite.errors, suite.skipped)
    for case in suite:
        for r in case.result or [None]:
            kind = type(r).__name__ if r is not None else 'Passed'
            print(case.classname, case.name, kind, getattr(r, 'message', None) or '')
]=])

run_program(crash.xml --format junit --test-threads 1 basic::passes basic::skips crash::segfault)
set(expected "")
check(crash.xml xmllint --noout --schema "${SCHEMA}" "${WORK_DIR}/crash.xml")
set(expected [=[suite tally_program 3 0 1 1
basic passes Passed 
basic skips Skipped no network here
crash segfault Error the process got EXCEPTION_ACCESS_VIOLATION (invalid memory reference) while the check ran
]=])
check(crash.xml "${PYTHON}" -c "${read_junit}" "${WORK_DIR}/crash.xml")

run_program(crash.json --format json --test-threads 1 basic::passes basic::skips crash::segfault)
set(expected [=[ok basic::passes
ignored basic::skips
failed crash::segfault
suite failed 1 1 1
]=])
check(crash.json jq -r "select(.event != \"started\") | if .type == \"suite\" then \"suite \\(.event) \\(.passed) \\(.failed) \\(.ignored)\" else \"\\(.event) \\(.name)\" end" "${WORK_DIR}/crash.json")

run_program(isolated.xml --isolate --format junit --test-threads 1 crash::segfault crash::passes_between)
set(expected "")
check(isolated.xml xmllint --noout --schema "${SCHEMA}" "${WORK_DIR}/isolated.xml")
set(expected [=[suite tally_program 2 0 1 0
crash segfault Error the check's process was ended by EXCEPTION_ACCESS_VIOLATION (invalid memory reference), code 0xC0000005
crash passes_between Passed 
]=])
check(isolated.xml "${PYTHON}" -c "${read_junit}" "${WORK_DIR}/isolated.xml")
file(REMOVE_RECURSE "${WORK_DIR}")
