# GoogleTest and GoogleMock for the test suites: the installed package, or,
# where none is installed for the target (the mingw-w64 cross build), built
# here from the sources that Debian's googletest package ships.
find_package(GTest QUIET)
if(NOT TARGET GTest::gtest OR NOT TARGET GTest::gmock)
    set(KRO_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
        "GoogleTest sources, built when no GoogleTest is installed for the target")
    if(NOT EXISTS "${KRO_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
        message(FATAL_ERROR "No GoogleTest for this target and no sources in "
                            "KRO_GOOGLETEST_SOURCE_DIR (${KRO_GOOGLETEST_SOURCE_DIR}); "
                            "install Debian's googletest package")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory("${KRO_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
endif()
