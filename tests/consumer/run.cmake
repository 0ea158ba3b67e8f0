# Run by CTest: installs the build into a scratch prefix, moves the prefix
# elsewhere (the packages must not depend on where they were installed),
# checks that no installed file names the source or build tree, then
# configures, builds and runs the consumer project against the moved prefix.
#
#   BUILD_DIR, SOURCE_DIR   the project's build and source trees
#   WORK_DIR                scratch directory, emptied first
#   GENERATOR, MAKE_PROGRAM, CXX_COMPILER, CXX_FLAGS, BUILD_TYPE, TOOLCHAIN,
#   EMULATOR, SUFFIX        how the consumer is built and its programs run
#   SCAN_BINARIES           whether compiled files are searched for paths too
#                           (not where they carry debug information)
#   NLOHMANN_JSON_INCLUDE   for a cross build: the nlohmann_json headers the
#                           consumer is to find as that package

include(${CMAKE_CURRENT_LIST_DIR}/../packaging/common.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(stage "${prefix}-stage")  # where install_moved installs before the move
install_moved("${BUILD_DIR}" "${prefix}")

foreach(package vesh tally vesh_platform)
  file(GLOB_RECURSE found "${prefix}/*/${package}-config.cmake"
                          "${prefix}/*/${package}-config-version.cmake")
  list(LENGTH found count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "the prefix lacks the package files of ${package}: ${found}")
  endif()
  list(GET found 0 config)
  get_filename_component(${package}_dir "${config}" DIRECTORY)
endforeach()

file(GLOB_RECURSE installed LIST_DIRECTORIES false "${prefix}/*")
foreach(file IN LISTS installed)
  if(NOT SCAN_BINARIES AND NOT file MATCHES "\\.(cmake|h)$")
    continue()
  endif()
  foreach(tree "${SOURCE_DIR}" "${BUILD_DIR}" "${stage}")
    file(STRINGS "${file}" hits REGEX "${tree}")
    if(hits)
      message(FATAL_ERROR "${file} names ${tree}:\n${hits}")
    endif()
  endforeach()
endforeach()

# The version files: each package is found as 0.2 and refused as another
# minor version (configured for the build machine, which is all the package
# files need).
set(probe "${WORK_DIR}/version-probe")
file(WRITE "${probe}/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.25)\nproject(probe CXX)\n"
     "foreach(p vesh tally vesh_platform)\n"
     "  find_package(\${p} 0.999 CONFIG QUIET)\n"
     "  if(\${p}_FOUND OR NOT \${p}_CONSIDERED_VERSIONS)\n"
     "    message(FATAL_ERROR \"\${p}: 0.999 accepted, or no version considered\")\n"
     "  endif()\n"
     "  find_package(\${p} 0.2 CONFIG REQUIRED)\n"
     "endforeach()\n")
run("${CMAKE_COMMAND}" -S "${probe}" -B "${probe}/build" "-DCMAKE_PREFIX_PATH=${prefix}")

set(build "${WORK_DIR}/build")
set(extra "-DCMAKE_PREFIX_PATH=${prefix}")
if(TOOLCHAIN)
  # A cross build looks for packages under its target's root only: name the
  # package directories, and hand it nlohmann_json as the build had it.
  list(APPEND extra "-Dvesh_DIR=${vesh_dir}" "-Dtally_DIR=${tally_dir}")
  if(NLOHMANN_JSON_INCLUDE)
    set(deps "${WORK_DIR}/nlohmann_json")
    file(WRITE "${deps}/nlohmann_jsonConfig.cmake"
         "add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
         "set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
         "  INTERFACE_INCLUDE_DIRECTORIES [[${NLOHMANN_JSON_INCLUDE}]])\n")
    file(WRITE "${deps}/nlohmann_jsonConfigVersion.cmake"
         "set(PACKAGE_VERSION 3.10)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
    list(APPEND extra "-Dnlohmann_json_DIR=${deps}")
  endif()
endif()
configure_project("${SOURCE_DIR}/tests/consumer" "${build}" ${extra})
run("${CMAKE_COMMAND}" --build "${build}" --parallel 2)

run(${EMULATOR} "${build}/enqueue_drain${SUFFIX}")
message(STATUS "enqueue_drain: ${output}")
run(${EMULATOR} "${build}/clash${SUFFIX}")
message(STATUS "clash: ${output}")
# The guide's examples, each of which checks what the guide says of it.
file(GLOB examples "${SOURCE_DIR}/docs/examples/*.cpp")
if(NOT examples)
  message(FATAL_ERROR "no examples found in ${SOURCE_DIR}/docs/examples")
endif()
foreach(source IN LISTS examples)
  get_filename_component(name "${source}" NAME_WE)
  run(${EMULATOR} "${build}/example_${name}${SUFFIX}")
  string(STRIP "${output}" output)
  message(STATUS "example ${name}: ${output}")
endforeach()
run(${EMULATOR} "${build}/two_checks${SUFFIX}")
if(NOT output MATCHES "test result: ok\\. 2 passed; 0 failed")
  message(FATAL_ERROR "two_checks did not report two passed checks:\n${output}")
endif()
# The harness's examples, each as its opening comment says (the junit one's
# report against the schema the package installs).
find_program(xmllint xmllint)
file(GLOB schema "${prefix}/share/tally/junit.xsd")
if(NOT schema)
  message(FATAL_ERROR "the prefix lacks share/tally/junit.xsd")
endif()
foreach(example assertions self_registered fixtures_and_cases exceptions_and_context isolation
                selection reports)
  run("${CMAKE_COMMAND}" "-DRUNNER=${build}/tally_examples/${example}${SUFFIX}"
      "-DEMULATOR=${EMULATOR}" "-DSOURCE=${SOURCE_DIR}/tally/examples/${example}.cpp"
      "-DSCHEMA=${schema}" "-DXMLLINT=${xmllint}"
      -P "${SOURCE_DIR}/tests/tally_ctest/run_example.cmake")
endforeach()
# The checks as CTest found them, one test each.
run("${CMAKE_CTEST_COMMAND}" --test-dir "${build}" --output-on-failure)
if(NOT output MATCHES "100% tests passed, 0 tests failed out of 2")
  message(FATAL_ERROR "CTest did not run the two checks of two_checks:\n${output}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "consumer built and ran against the installed packages")
