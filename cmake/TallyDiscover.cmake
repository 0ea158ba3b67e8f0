# tally_discover_checks(target [TEST_PREFIX prefix] [EXTRA_ARGS arg...]
#                       [PROPERTIES name value...])
#
# Registers every check of a tally runner as a CTest test of its own, named
# after the check, so that `ctest -R spool` and IDE test explorers see the
# checks one by one. The names come from the runner's own listing
# (`--list --format terse`), read each time the runner is built; CTest reads
# the generated list when it runs. Each test runs the runner with `--exact`
# on its one check, and the runner's exit status decides: a failed check
# fails whatever it printed, an ignored check and one that skips itself when
# it runs show as skipped (the reason in the test's output), and a name that
# no longer selects a check (renamed or removed since the listing) fails.
# Self-registered checks and each case of a table are listed as any other.
#
# Called in the directory that defines the target, the listing runs as a
# POST_BUILD step of the target; called elsewhere, as a step of the default
# build that depends on it.

set(_TALLY_DISCOVER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TallyDiscoverScript.cmake")

function(tally_discover_checks target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX" "EXTRA_ARGS;PROPERTIES")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_checks.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  # A list handed to a custom command would be split into separate arguments
  # at its semicolons; each reaches the script whole as $<SEMICOLON>.
  string(REPLACE ";" "$<SEMICOLON>" extra_args "${arg_EXTRA_ARGS}")
  string(REPLACE ";" "$<SEMICOLON>" properties "${arg_PROPERTIES}")
  set(command "${CMAKE_COMMAND}"
      -D "RUNNER=$<TARGET_FILE:${target}>"
      -D "EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
      -D "OUTPUT=${list_file}"
      -D "TEST_PREFIX=${arg_TEST_PREFIX}"
      -D "EXTRA_ARGS=${extra_args}"
      -D "PROPERTIES=${properties}"
      -P "${_TALLY_DISCOVER_SCRIPT}")

  get_target_property(target_dir ${target} SOURCE_DIR)
  if(target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${command}
      BYPRODUCTS "${list_file}"
      COMMENT "Listing the checks of ${target} for CTest"
      VERBATIM)
  else()
    add_custom_command(OUTPUT "${list_file}"
      COMMAND ${command}
      DEPENDS ${target} "${_TALLY_DISCOVER_SCRIPT}"
      COMMENT "Listing the checks of ${target} for CTest"
      VERBATIM)
    add_custom_target(${target}_discover_checks ALL DEPENDS "${list_file}")
  endif()

  # A runner that was never built leaves one failing test in place of its
  # checks, rather than none.
  file(WRITE "${include_file}"
       "if(EXISTS \"${list_file}\")\n"
       "  include(\"${list_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
