# cmake --install: the shipped library, the headers of include/ with the
# generated version header, a CMake package and, off Windows, a pkg-config
# file. A host then writes
#     find_package(KroBufferAllocator CONFIG REQUIRED)
#     target_link_libraries(app PRIVATE KroBufferAllocator::KroBufferAllocator)
# Nothing installed names a path of the build machine: the package and the
# pkg-config file find their prefix relative to where they are installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KRO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/KroBufferAllocator)
set(KRO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/KroBufferAllocator)

install(TARGETS KroBufferAllocator EXPORT KroBufferAllocatorTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    INCLUDES DESTINATION ${KRO_INSTALL_INCLUDEDIR})

# The DLL ships stripped, its debug information beside it (mingw-w64; an
# MSVC build keeps its PDB apart anyway).
if(MINGW AND CMAKE_OBJCOPY AND CMAKE_STRIP)
    install(CODE "set(KRO_OBJCOPY \"${CMAKE_OBJCOPY}\")
set(KRO_STRIP \"${CMAKE_STRIP}\")
set(KRO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(KRO_DLL_NAME \"$<TARGET_FILE_NAME:KroBufferAllocator>\")" COMPONENT Runtime)
    install(SCRIPT cmake/KroStripDll.cmake COMPONENT Runtime)
endif()

# Every header of include/ is part of the interface.
file(GLOB KRO_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${KRO_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/include/KroBufferAllocatorVersion.h
        DESTINATION ${KRO_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT KroBufferAllocatorTargets
        NAMESPACE KroBufferAllocator::
        DESTINATION ${KRO_INSTALL_CMAKEDIR}
        COMPONENT Development)
configure_package_config_file(cmake/KroBufferAllocatorConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KroBufferAllocatorConfig.cmake
    INSTALL_DESTINATION ${KRO_INSTALL_CMAKEDIR}
    NO_SET_AND_CHECK_MACRO)
# Before 1.0 a minor version may move slots and members, so the package
# accepts only its own minor version; from 1.0 on, its major version.
if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(_kro_compatibility SameMinorVersion)
else()
    set(_kro_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KroBufferAllocatorConfigVersion.cmake
    COMPATIBILITY ${_kro_compatibility})
file(READ ${PROJECT_BINARY_DIR}/KroBufferAllocatorConfigVersion.cmake _kro_version_file)
file(WRITE ${PROJECT_BINARY_DIR}/KroBufferAllocatorConfigVersion.cmake
     "# SPDX-License-Identifier: MIT\n${_kro_version_file}")
install(FILES ${PROJECT_BINARY_DIR}/KroBufferAllocatorConfig.cmake
              ${PROJECT_BINARY_DIR}/KroBufferAllocatorConfigVersion.cmake
        DESTINATION ${KRO_INSTALL_CMAKEDIR} COMPONENT Development)

install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)

if(NOT WIN32)
    # ${pcfiledir} is where pkg-config found the file: the prefix is that far up.
    set(KRO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    if(IS_ABSOLUTE "${KRO_PKGCONFIG_DIR}")
        set(KRO_PKGCONFIG_PREFIX "${CMAKE_INSTALL_PREFIX}")
    else()
        file(RELATIVE_PATH _kro_up "/prefix/${KRO_PKGCONFIG_DIR}" "/prefix")
        set(KRO_PKGCONFIG_PREFIX "\${pcfiledir}/${_kro_up}")
    endif()
    configure_file(cmake/KroBufferAllocator.pc.in ${PROJECT_BINARY_DIR}/KroBufferAllocator.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/KroBufferAllocator.pc
            DESTINATION ${KRO_PKGCONFIG_DIR} COMPONENT Development)
endif()
