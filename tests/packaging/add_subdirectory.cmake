# Run by CTest: a project that adds the source tree with add_subdirectory, as
# a user who vendors it would. Its options default to a guest's (warnings do
# not stop the build, no test programs), the targets have the names the
# installed packages give them, and a program linking vesh::vesh and
# tally::tally builds and runs.
#
#   SOURCE_DIR   the project's source tree
#   WORK_DIR     scratch directory, emptied first
#   GENERATOR, MAKE_PROGRAM, CXX_COMPILER, CXX_FLAGS, BUILD_TYPE

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(project "${WORK_DIR}/project")
file(WRITE "${project}/CMakeLists.txt"
     "cmake_minimum_required(VERSION 3.25)\n"
     "project(guest LANGUAGES CXX)\n"
     "add_subdirectory([[${SOURCE_DIR}]] vesh)\n"
     "foreach(option VESH_WERROR VESH_BUILD_TESTS)\n"
     "  if(\${option})\n"
     "    message(FATAL_ERROR \"\${option} is on in a project that is not vesh\")\n"
     "  endif()\n"
     "endforeach()\n"
     "add_executable(guest guest.cpp)\n"
     "target_link_libraries(guest PRIVATE vesh::vesh tally::tally)\n")
file(WRITE "${project}/guest.cpp"
     "#include \"vesh/common/id_validate.h\"\n"
     "#include \"tally/tally.h\"\n"
     "int main() { return vesh::common::id_validate::validate_id(\"alpha\") ? 0 : 1; }\n")

set(build "${WORK_DIR}/build")
configure_project("${project}" "${build}")
run("${CMAKE_COMMAND}" --build "${build}" --target guest --parallel 4)
run("${build}/guest")
if(EXISTS "${build}/vesh/tests")
  message(FATAL_ERROR "the guest's build configured vesh's test programs")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "a guest project built vesh::vesh through add_subdirectory")
