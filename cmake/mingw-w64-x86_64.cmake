# Cross-compiles for 64-bit Windows with MinGW-w64 (the posix-threads
# variant, which has std::thread) and runs the results under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMREL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMREL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TAMREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and add_test run the .exe files through Wine (a start Wine fails
# outright is tried once more: scripts/wine-test.sh).
find_program(TAMREL_WINE NAMES wine wine64)
if(TAMREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-test.sh;${TAMREL_WINE}")
endif()
