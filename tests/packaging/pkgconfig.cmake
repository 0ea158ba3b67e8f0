# Run by CTest: installs the build into a scratch prefix and moves it, then
# compiles and links tests/packaging/uses_vesh.cpp and uses_tally.cpp with
# nothing but the compiler and `pkg-config --cflags --libs` of the installed
# pkg-config files, and runs them. Also checks each file's version.
#
#   BUILD_DIR, SOURCE_DIR   the project's build and source trees
#   WORK_DIR                scratch directory, emptied first
#   CXX_COMPILER, CXX_FLAGS how the programs are compiled (C++20 given here:
#                           pkg-config has no field for a language level)
#   PKG_CONFIG              the pkg-config program
#   PKGCONFIG_DIR           where the files go below the prefix (LIBDIR/pkgconfig)
#   VERSION                 the project's version

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
install_moved("${BUILD_DIR}" "${prefix}")
set(ENV{PKG_CONFIG_PATH} "${prefix}/${PKGCONFIG_DIR}")

foreach(package vesh tally vesh_platform)
  if(NOT EXISTS "${prefix}/${PKGCONFIG_DIR}/${package}.pc")
    message(FATAL_ERROR "no ${package}.pc in ${prefix}/${PKGCONFIG_DIR}")
  endif()
  run("${PKG_CONFIG}" --modversion ${package})
  string(STRIP "${output}" found)
  if(NOT found STREQUAL VERSION)
    message(FATAL_ERROR "${package}.pc gives version ${found}, the project is ${VERSION}")
  endif()
endforeach()

# The include directory the files give is the moved prefix's.
run("${PKG_CONFIG}" --cflags-only-I vesh_platform)
string(REGEX REPLACE "^-I([^ \n]*).*" "\\1" include "${output}")
file(REAL_PATH "${include}" include)
file(REAL_PATH "${prefix}/include" want)
if(NOT include STREQUAL want)
  message(FATAL_ERROR "pkg-config --cflags vesh_platform does not name the moved prefix: ${output}")
endif()

separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
foreach(pair "uses_vesh:vesh" "uses_tally:tally")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 program)
  list(GET pair 1 package)
  run("${PKG_CONFIG}" --cflags --libs ${package})
  separate_arguments(flags UNIX_COMMAND "${output}")
  run("${CXX_COMPILER}" ${cxx_flags} -std=c++20 "${SOURCE_DIR}/tests/packaging/${program}.cpp"
      ${flags} -o "${WORK_DIR}/${program}")
  run("${WORK_DIR}/${program}")
  if(program STREQUAL "uses_vesh" AND NOT output MATCHES "library ${VERSION}\n")
    message(FATAL_ERROR "uses_vesh does not report the library as ${VERSION}: ${output}")
  endif()
  message(STATUS "${program} (pkg-config ${package}): ${output}")
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
