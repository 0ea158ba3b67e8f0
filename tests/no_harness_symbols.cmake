# Run by CTest: the production library holds no check and needs nothing of the
# harness, while its test variant (the same sources with the checks) does.
#   NM: the toolchain's nm; PRODUCT, TESTING: the two archives; PLATFORM,
#   SEAM: the platform layer and its test variant's seam.
# Each archive's symbol listing (demangled, defined and undefined alike) must
# show the library's own code, so that an empty or unreadable listing cannot
# pass.

function(symbols_of archive out)
  execute_process(COMMAND "${NM}" -C "${archive}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${archive} (status ${status}):\n${errors}")
  endif()
  if(NOT listing MATCHES "vesh::common::veshery::qel_home")
    message(FATAL_ERROR "the listing of ${archive} does not show the library's code")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# The lines of `listing` that match `pattern`, as one text.
function(lines_matching listing pattern out)
  string(REPLACE "\n" ";" lines "${listing}")
  list(FILTER lines INCLUDE REGEX "${pattern}")
  list(JOIN lines "\n" joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# A harness symbol, or a module's check table.
set(pattern "tally|::tests::")

symbols_of("${TESTING}" testing)
lines_matching("${testing}" "${pattern}" found)
if(found STREQUAL "")
  message(FATAL_ERROR "the test variant ${TESTING} shows no check: the pattern finds nothing")
endif()

symbols_of("${PRODUCT}" product)
lines_matching("${product}" "${pattern}" found)
if(NOT found STREQUAL "")
  message(FATAL_ERROR "the production library ${PRODUCT} refers to the harness or holds checks:\n${found}")
endif()
message(STATUS "${PRODUCT}: no harness symbol, no check")

# The platform layer the production library links holds no child-process
# functions: those are the tests' own (platform/process.h, vesh_process).
execute_process(COMMAND "${NM}" -C "${PLATFORM}"
                RESULT_VARIABLE status OUTPUT_VARIABLE platform ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT platform MATCHES "vesh::platform::env_get")
  message(FATAL_ERROR "${NM} gave no listing of ${PLATFORM} (status ${status}):\n${errors}")
endif()
lines_matching("${platform}" " T .*vesh::platform::(spawn_process|kill_process|wait_process|run_process)" found)
if(NOT found STREQUAL "")
  message(FATAL_ERROR "the platform layer ${PLATFORM} defines child-process functions:\n${found}")
endif()
message(STATUS "${PLATFORM}: no child-process function")

# Nor has it the test build's seam under the file functions
# (platform/file_seam.h, vesh_platform_testing), which the seam's own archive
# shows, so that the pattern is known to find it.
set(seam_pattern "file_seam")
execute_process(COMMAND "${NM}" -C "${SEAM}"
                RESULT_VARIABLE status OUTPUT_VARIABLE seam ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${SEAM} (status ${status}):\n${errors}")
endif()
lines_matching("${seam}" " T .*vesh::platform::${seam_pattern}::divert" found)
if(found STREQUAL "")
  message(FATAL_ERROR "the seam ${SEAM} shows no vesh::platform::file_seam::divert: the pattern finds nothing")
endif()
foreach(archive "${PLATFORM}" "${PRODUCT}")
  execute_process(COMMAND "${NM}" -C "${archive}" OUTPUT_VARIABLE listing)
  lines_matching("${listing}" "${seam_pattern}" found)
  if(NOT found STREQUAL "")
    message(FATAL_ERROR "${archive} holds the test seam of the file functions:\n${found}")
  endif()
endforeach()
message(STATUS "${PLATFORM}, ${PRODUCT}: no file seam")
