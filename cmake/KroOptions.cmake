# Compiler settings shared by every target of the project.

function(kro_configure_library target)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include
                                         PRIVATE ${PROJECT_SOURCE_DIR})
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive-)
        target_compile_definitions(${target} PRIVATE _CRT_SECURE_NO_WARNINGS)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    endif()
    if(WIN32)
        target_compile_definitions(${target} PRIVATE UNICODE _UNICODE)
    endif()
endfunction()

# Only CreateKroBufferAllocator and DeleteKroBufferAllocator leave the library.
function(kro_restrict_exports target)
    if(WIN32)
        set_target_properties(${target} PROPERTIES PREFIX "")
    endif()
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT WIN32)
        # A library that takes Python from its host (kro_link_python HOST)
        # keeps those symbols undefined; the exports test loads it with
        # RTLD_NOW in a Python host, which catches anything else unresolved.
        target_link_options(${target} PRIVATE
            "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map"
            "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:KRO_HOST_PYTHON>>>:-Wl,--no-undefined>")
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
    set_source_files_properties(${PROJECT_SOURCE_DIR}/diagnostics/log.cpp PROPERTIES
        COMPILE_OPTIONS -fno-sanitize=vptr)
elseif(KRO_SANITIZE STREQUAL "fuzz")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(KRO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# Link-time optimisation for what ships and what is measured: it lets the
# OS layer's lock and counter wrappers inline into the buffers' hot paths.
include(CheckIPOSupported)
check_ipo_supported(RESULT KRO_IPO_SUPPORTED OUTPUT KRO_IPO_OUTPUT LANGUAGES CXX)
function(kro_enable_ipo target)
    if(KRO_IPO_SUPPORTED AND KRO_SANITIZE STREQUAL "" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
        set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION TRUE)
    endif()
endfunction()
