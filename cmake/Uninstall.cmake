# Run by the `uninstall` target (cmake -P): removes every file that the last
# install of the build tree recorded in RECORD, then the directories of the
# project's own that this leaves empty (those of its headers and of its
# CMake packages). Files already gone are no error; whatever else a
# directory holds stays, and the directory with it. The record goes last.
#
#   RECORD   install_record.txt: the install's files, one a line, DESTDIR
#            before each

if(NOT EXISTS "${RECORD}")
  message(FATAL_ERROR "nothing to uninstall: no ${RECORD} (run cmake --install first)")
endif()
file(STRINGS "${RECORD}" files)
set(dirs "")
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}")
      message(FATAL_ERROR "could not remove ${file}")
    endif()
  endif()
  # The project's own directories: below include/vesh, include/tally and
  # the CMake packages' lib/cmake/<package>.
  get_filename_component(dir "${file}" DIRECTORY)
  while(dir MATCHES "/(include/(vesh|tally)|cmake/(vesh|tally|vesh_platform))(/|$)")
    list(APPEND dirs "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
# Deepest first, so that a directory's own directories go before it.
list(REMOVE_DUPLICATES dirs)
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  file(GLOB left "${dir}/*" "${dir}/.*")
  if(IS_DIRECTORY "${dir}" AND NOT left)
    file(REMOVE_RECURSE "${dir}")  # empty
  endif()
endforeach()
file(REMOVE "${RECORD}")
