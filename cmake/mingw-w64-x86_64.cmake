# Cross build for 64-bit Windows with the mingw-w64 GCC (the posix threading
# flavour, which std::thread and std::mutex need). The program is linked
# statically, so the .exe runs alone: no libgcc, libstdc++ or winpthread DLLs
# beside it.
#
# Where Wine is installed, CTest runs the built programs through it, by
# wine.sh beside this file (which keeps Wine from failing to start now and
# then).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VESH_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${VESH_MINGW_TRIPLET}-gcc-posix ${VESH_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VESH_MINGW_TRIPLET}-g++-posix ${VESH_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VESH_MINGW_TRIPLET}-windres)

# Libraries and packages come from the target's own tree, never from the
# build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${VESH_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(VESH_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VESH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh)
endif()
