# Cross-build for Windows x64 with mingw-w64 (Debian g++-mingw-w64-x86-64-posix)
# and run the cross-built programs under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KRO_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: std::thread and std::mutex, used by the tests.
set(CMAKE_C_COMPILER ${KRO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KRO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KRO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KRO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into each binary, so that the DLL
# needs nothing beyond the system DLLs and msvcrt.dll.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs run under Wine, in a prefix of this build tree's own.
if(NOT CMAKE_HOST_WIN32)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wine-prefix")
endif()
