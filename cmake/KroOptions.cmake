# Compiler settings shared by every target of the project.

# Warnings in the library's own code fail the build (on in CI). The
# environment's KRO_WERROR, where set, decides, so that CI turns it on for
# the presets a reader runs as written too.
option(KRO_WERROR "Treat warnings in the library's code as errors" OFF)
if(DEFINED ENV{KRO_WERROR})
    set(KRO_WERROR "$ENV{KRO_WERROR}" CACHE BOOL "Treat warnings in the library's code as errors" FORCE)
endif()

function(kro_configure_library target)
    # The installed package names its own include directory (cmake/KroInstall.cmake).
    target_include_directories(${target}
        PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
               $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
        PRIVATE ${PROJECT_SOURCE_DIR})
    kro_relative_source_paths(${target})
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive-)
        target_compile_definitions(${target} PRIVATE _CRT_SECURE_NO_WARNINGS)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    endif()
    if(KRO_WERROR)
        target_compile_options(${target} PRIVATE $<IF:$<CXX_COMPILER_ID:MSVC>,/WX,-Werror>)
    endif()
    if(WIN32)
        target_compile_definitions(${target} PRIVATE UNICODE _UNICODE)
    endif()
endfunction()

# Trace lines name their source file through __FILE__: relative to the
# source tree, so that no path of the build machine ends up in a binary
# (debug information included). The build tree's own prefix is mapped too,
# for trees outside the sources.
function(kro_relative_source_paths target)
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        # Each directory itself too (the compilation's working directory is
        # the build tree), before the forms with a slash, which then win for
        # the files below it (the last matching map applies).
        set(maps "-ffile-prefix-map=${PROJECT_BINARY_DIR}=." "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
                 "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=" "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
        target_compile_options(${target} PRIVATE ${maps})
        # Link-time optimisation compiles again at the link and writes the
        # link's working directory into the debug information.
        target_link_options(${target} PRIVATE ${maps})
    elseif(MSVC)
        file(TO_NATIVE_PATH "${PROJECT_SOURCE_DIR}/" source_prefix)
        target_compile_options(${target} PRIVATE "/d1trimfile:${source_prefix}")
        # The DLL names its PDB by file name only.
        target_link_options(${target} PRIVATE "/PDBALTPATH:%_PDB%")
    endif()
endfunction()

# Only CreateKroBufferAllocator and DeleteKroBufferAllocator leave the library.
function(kro_restrict_exports target)
    if(WIN32)
        set_target_properties(${target} PROPERTIES PREFIX "")
    endif()
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT WIN32)
        target_link_options(${target} PRIVATE
            "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map")
        # Every symbol resolved at link time: the library loads with RTLD_NOW
        # into any host. Python is found at call time, never linked. Clang's
        # sanitizer runtimes come with the executable, not the library.
        if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND KRO_SANITIZE))
            target_link_options(${target} PRIVATE "-Wl,--no-undefined")
        endif()
        # Never unmapped by dlclose: buffers outlive the allocator and point
        # into the library's code, and its first-use state is never torn down.
        target_link_options(${target} PRIVATE "-Wl,-z,nodelete")
        # Its few bytes of thread-local state sit in the static TLS block a
        # dlopen may still take, so no access goes through __tls_get_addr:
        # cheaper, and LeakSanitizer misreads this glibc's dynamic TLS
        # entries (its tracer faults at exit in a host that loaded us).
        target_compile_options(${target} PRIVATE -ftls-model=initial-exec)
    endif()
endfunction()

# Sanitizer builds (presets asan and tsan).
set(KRO_SANITIZE "" CACHE STRING "Sanitizers to build with: address, thread or empty")
if(KRO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # The trace sink is the host's object and may carry no type information
    # (a host in C, or one built without RTTI): the vptr check, which reads
    # it, does not apply to the one call into it.
    set_source_files_properties(${PROJECT_SOURCE_DIR}/diagnostics/trace_sink.cpp PROPERTIES
        COMPILE_OPTIONS -fno-sanitize=vptr)
elseif(KRO_SANITIZE STREQUAL "fuzz")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(KRO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# Link-time optimisation for what ships and what is measured: it lets the
# OS layer's lock wrappers inline into the buffers' hot paths.
include(CheckIPOSupported)
check_ipo_supported(RESULT KRO_IPO_SUPPORTED OUTPUT KRO_IPO_OUTPUT LANGUAGES CXX)
function(kro_enable_ipo target)
    if(KRO_IPO_SUPPORTED AND KRO_SANITIZE STREQUAL "" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
        set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION TRUE)
    endif()
endfunction()
