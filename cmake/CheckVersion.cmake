# cmake -DFILE=<binary> -DVERSION=<major.minor.patch> [-DRESOURCE=ON] -P CheckVersion.cmake
# Fails unless the binary holds the text "KroBufferAllocator <VERSION>" and,
# with RESOURCE, a version resource of the same figures: the fixed file
# information (file and product version) and the ProductVersion string.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${FILE}" OR NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "usage: cmake -DFILE=<binary> -DVERSION=<major.minor.patch> [-DRESOURCE=ON] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(major ${CMAKE_MATCH_1})
set(minor ${CMAKE_MATCH_2})
set(patch ${CMAKE_MATCH_3})
file(READ "${FILE}" content HEX)

include(${CMAKE_CURRENT_LIST_DIR}/KroHexText.cmake)

# A 32-bit word as little-endian hex.
function(_kro_word value out)
    math(EXPR value "${value}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${value}" 2 -1 digits)
    string(LENGTH "${digits}" n)
    math(EXPR pad "8 - ${n}")
    string(REPEAT "0" ${pad} zeros)
    set(digits "${zeros}${digits}")
    string(TOLOWER "${digits}" digits)
    string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" le "${digits}")
    set(${out} "${le}" PARENT_SCOPE)
endfunction()

set(failures "")
string(HEX "KroBufferAllocator ${VERSION}" text)
_kro_contains("${content}" "${text}00" found)
if(NOT found)
    string(APPEND failures "no text 'KroBufferAllocator ${VERSION}'\n")
endif()

if(RESOURCE)
    # VS_FIXEDFILEINFO: signature, structure version 1.0, then the file and
    # the product version, each as (major << 16 | minor, patch << 16 | 0).
    _kro_word("(${major} << 16) | ${minor}" high)
    _kro_word("${patch} << 16" low)
    _kro_contains("${content}" "bd04effe00000100${high}${low}${high}${low}" found)
    if(NOT found)
        string(APPEND failures "no version resource with the file and product version ${VERSION}.0\n")
    endif()
    # "ProductVersion" and its value in UTF-16LE; the value starts at the
    # next 32-bit boundary of the resource, after at most one padding word.
    _kro_widen("ProductVersion" 2 key)
    _kro_widen("${VERSION}" 2 value)
    _kro_contains("${content}" "${key}0000${value}0000" plain)
    _kro_contains("${content}" "${key}00000000${value}0000" padded)
    if(NOT plain AND NOT padded)
        string(APPEND failures "no ProductVersion string ${VERSION} in the version resource\n")
    endif()
endif()

if(failures)
    message(FATAL_ERROR "${FILE}:\n${failures}")
endif()
message(STATUS "${FILE}: KroBufferAllocator ${VERSION}")
