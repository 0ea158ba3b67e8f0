# Run by CTest: runs the assertions example (RUNNER, through EMULATOR when
# set) and requires status 0 with its four checks passed and the ignored one
# shown with its reason.
execute_process(COMMAND ${EMULATOR} "${RUNNER}" --test-threads 1
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example ended with status ${status}:\n${out}\n${err}")
endif()
foreach(wanted
    "test example::assertions::tests::needs_a_network \\.\\.\\. ignored, needs a network\n"
    "test result: ok\\. 4 passed. 0 failed. 1 ignored")
  if(NOT out MATCHES "${wanted}")
    message(FATAL_ERROR "the example's report lacks `${wanted}`:\n${out}")
  endif()
endforeach()
