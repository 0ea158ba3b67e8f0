# Run by CTest: installs the build into a scratch prefix, then builds a project
# that links each installed target (vesh::platform, tally::tally, vesh::vesh)
# without setting any C++ standard of its own, and runs what it builds. The
# compilers' own defaults (GCC 12: gnu++17, Clang 14: gnu++14) fail in the
# headers, so the build passes only when each target carries C++20.
#
#   BUILD_DIR, SOURCE_DIR   the project's build and source trees
#   WORK_DIR                scratch directory, emptied first
#   GENERATOR, MAKE_PROGRAM, CXX_COMPILER, CXX_FLAGS, BUILD_TYPE

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
install_moved("${BUILD_DIR}" "${prefix}")

set(project "${WORK_DIR}/project")
set(sources "${SOURCE_DIR}/tests/packaging")
file(WRITE "${project}/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.25)\n"
     "project(no_standard LANGUAGES CXX)\n"
     "find_package(vesh CONFIG REQUIRED)\n"
     "find_package(tally CONFIG REQUIRED)\n"
     "add_executable(uses_platform [[${sources}/uses_platform.cpp]])\n"
     "target_link_libraries(uses_platform PRIVATE vesh::platform)\n"
     "add_executable(uses_tally [[${sources}/uses_tally.cpp]])\n"
     "target_link_libraries(uses_tally PRIVATE tally::tally)\n"
     "add_executable(uses_vesh [[${sources}/uses_vesh.cpp]])\n"
     "target_link_libraries(uses_vesh PRIVATE vesh::vesh)\n")

set(build "${WORK_DIR}/build")
configure_project("${project}" "${build}" "-DCMAKE_PREFIX_PATH=${prefix}")
run("${CMAKE_COMMAND}" --build "${build}" --parallel 2)

foreach(program uses_platform uses_tally uses_vesh)
  run("${build}/${program}")
  message(STATUS "${program}: ${output}")
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
