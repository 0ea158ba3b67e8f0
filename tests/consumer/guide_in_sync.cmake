# Run by CTest: every program in docs/examples is quoted whole in the guide,
# in a block that follows the line "<!-- example: NAME -->", and every such
# line is followed by its program as it stands in the file. The consumer test
# builds and runs the files; this keeps the text that readers see the same.
#
#   SOURCE_DIR   the project's source tree

set(guide_path "${SOURCE_DIR}/docs/guide.md")
file(READ "${guide_path}" guide)
string(REGEX MATCHALL "<!-- example: [^ ]+ -->" markers "${guide}")
list(LENGTH markers marker_count)

file(GLOB examples "${SOURCE_DIR}/docs/examples/*.cpp" "${SOURCE_DIR}/docs/examples/*.h")
set(problems "")
set(quoted 0)
foreach(example IN LISTS examples)
  get_filename_component(name "${example}" NAME)
  file(READ "${example}" text)
  string(FIND "${guide}" "<!-- example: ${name} -->" marker_at)
  string(FIND "${guide}" "<!-- example: ${name} -->\n```cpp\n${text}```\n" block_at)
  if(marker_at EQUAL -1)
    string(APPEND problems "  ${name} is not quoted in the guide\n")
  elseif(block_at EQUAL -1)
    string(APPEND problems "  the guide's copy of ${name} differs from the file\n")
  else()
    math(EXPR quoted "${quoted} + 1")
  endif()
endforeach()
if(NOT quoted EQUAL marker_count)
  string(APPEND problems
         "  the guide has ${marker_count} example markers, ${quoted} of them quote a file whole\n")
endif()
if(problems)
  message(FATAL_ERROR "docs/guide.md and docs/examples disagree:\n${problems}"
                      "Paste each file whole between its marker's ```cpp and ``` lines.")
endif()
message(STATUS "the guide quotes all ${quoted} examples as they stand")
