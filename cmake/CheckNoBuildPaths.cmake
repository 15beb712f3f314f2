# cmake -DFILE=<binary> -DPATHS=<dir;dir...> -P CheckNoBuildPaths.cmake
# Fails when the binary holds any of the directories as text: narrow, or
# wide in UTF-16LE (Windows wchar_t) or UTF-32LE (Linux wchar_t).
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${FILE}")
    message(FATAL_ERROR "no such file: ${FILE}")
endif()
file(READ "${FILE}" content HEX)

include(${CMAKE_CURRENT_LIST_DIR}/KroHexText.cmake)

set(found "")
foreach(dir IN LISTS PATHS)
    foreach(width 1 2 4)
        _kro_widen("${dir}" ${width} needle)
        _kro_contains("${content}" "${needle}" hit)
        if(hit)
            list(APPEND found "${dir} (${width}-byte characters)")
        endif()
    endforeach()
endforeach()
if(found)
    list(JOIN found "\n  " lines)
    message(FATAL_ERROR "${FILE} names build paths:\n  ${lines}")
endif()
message(STATUS "${FILE}: no build path")
