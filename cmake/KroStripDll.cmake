# Install step of the Windows DLL (cmake/KroInstall.cmake): its debug
# information (most of it the static runtime's) and its symbol table move to
# <dll>.debug beside it, which the stripped DLL names for debuggers.
# Expects KRO_OBJCOPY, KRO_STRIP, KRO_BINDIR and KRO_DLL_NAME.
set(dll "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KRO_BINDIR}/${KRO_DLL_NAME}")
set(debug "${dll}.debug")
get_filename_component(dir "${dll}" DIRECTORY)
foreach(step
        "${KRO_OBJCOPY};--only-keep-debug;${KRO_DLL_NAME};${KRO_DLL_NAME}.debug"
        "${KRO_STRIP};--strip-unneeded;${KRO_DLL_NAME}"
        "${KRO_OBJCOPY};--add-gnu-debuglink=${KRO_DLL_NAME}.debug;${KRO_DLL_NAME}")
    execute_process(COMMAND ${step} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc ERROR_VARIABLE error)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "stripping ${dll} failed (${step}): ${error}")
    endif()
endforeach()
message(STATUS "Stripped: ${dll} (debug information in ${KRO_DLL_NAME}.debug)")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${debug}")
