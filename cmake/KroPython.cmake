# Python for the tests of GetRawDecodeParamsDict.
#
# The library itself needs no Python to build: it declares the few stable-ABI
# functions it calls and finds them in the host's interpreter when the export
# is called (image/python_export_api.*). Only the test programs that start a
# real interpreter link a libpython, through kro_link_python.
#
# Results: KRO_PYTHON_FOUND, KRO_PYTHON_LIBRARY_FILE (the shared libpython
# that a test may load itself), KRO_BMP_DECODER_PYTHON and
# kro_link_python(target).

# Only the tests use Python: with tests off, nothing is looked for.
if(NOT KRO_BUILD_TESTS)
    set(KRO_PYTHON_FOUND OFF)
    return()
endif()

set(KRO_PYTHON "" CACHE FILEPATH
    "Python 3 interpreter whose headers and library the export's tests embed (empty: Python 3.8 where installed, else the newest Python 3)")

# Version "3.N" of the interpreter at exe when it can be built against
# (headers and a shared libpython present), else empty; its real path in
# real_var (pyenv shims resolve to the version they run).
function(_kro_probe_python exe version_var real_var)
    set(${version_var} "" PARENT_SCOPE)
    execute_process(
        COMMAND "${exe}" -c "import os, sys, sysconfig
inc = sysconfig.get_paths()['include']
lib = os.path.join(sysconfig.get_config_var('LIBDIR') or '', sysconfig.get_config_var('LDLIBRARY') or '')
ok = os.path.isfile(os.path.join(inc, 'Python.h')) and bool(sysconfig.get_config_var('Py_ENABLE_SHARED')) and os.path.isfile(lib)
print('%d.%d;%s' % (sys.version_info[0], sys.version_info[1], sys.executable) if ok else '')"
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(result EQUAL 0 AND output)
        list(GET output 0 version)
        list(GET output 1 real)
        set(${version_var} "${version}" PARENT_SCOPE)
        set(${real_var} "${real}" PARENT_SCOPE)
    endif()
endfunction()

# Python 3.8 where installed, else the newest Python 3 from 3.8 on.
function(_kro_choose_python exe_var version_var)
    file(GLOB pyenv38 "$ENV{PYENV_ROOT}/versions/3.8*/bin/python3.8" "$ENV{HOME}/.pyenv/versions/3.8*/bin/python3.8")
    find_program(path38 NAMES python3.8 NO_CACHE)
    set(candidates ${pyenv38} ${path38})
    foreach(minor RANGE 9 30)
        find_program(newer NAMES python3.${minor} NO_CACHE)
        list(APPEND candidates ${newer})
        unset(newer)
    endforeach()
    find_program(plain NAMES python3 NO_CACHE)
    list(APPEND candidates ${plain})
    set(best_exe "")
    set(best_version "")
    foreach(candidate IN LISTS candidates)
        if(NOT candidate)
            continue()
        endif()
        _kro_probe_python("${candidate}" version real)
        if(NOT version OR version VERSION_LESS 3.8)
            continue()
        endif()
        if(version VERSION_EQUAL 3.8)
            set(best_exe "${real}")
            set(best_version "${version}")
            break()
        endif()
        if(NOT best_version OR version VERSION_GREATER best_version)
            set(best_exe "${real}")
            set(best_version "${version}")
        endif()
    endforeach()
    set(${exe_var} "${best_exe}" PARENT_SCOPE)
    set(${version_var} "${best_version}" PARENT_SCOPE)
endfunction()

set(KRO_PYTHON_FOUND OFF)
set(KRO_PYTHON_LIBRARY_FILE "")
if(WIN32)
    # A native build with a Python SDK; a cross build has none, and its tests
    # bind the export to a stand-in python3.dll instead.
    find_package(Python3 3.8 COMPONENTS Development.Embed QUIET)
    if(Python3_Development.Embed_FOUND)
        set(KRO_PYTHON_FOUND ON)
    endif()
else()
    if(KRO_PYTHON)
        _kro_probe_python("${KRO_PYTHON}" _kro_python_version _kro_python_exe)
        if(NOT _kro_python_version OR _kro_python_version VERSION_LESS 3.8)
            message(FATAL_ERROR "KRO_PYTHON=${KRO_PYTHON} is not a Python 3.8 or newer with headers and a shared libpython")
        endif()
    else()
        _kro_choose_python(_kro_python_exe _kro_python_version)
    endif()
    if(_kro_python_exe)
        set(Python3_EXECUTABLE "${_kro_python_exe}")
        find_package(Python3 ${_kro_python_version} EXACT COMPONENTS Interpreter Development.Embed QUIET)
        if(Python3_Interpreter_FOUND AND Python3_Development.Embed_FOUND)
            set(KRO_PYTHON_FOUND ON)
            list(GET Python3_LIBRARIES 0 KRO_PYTHON_LIBRARY_FILE)
        endif()
    endif()
endif()

if(KRO_PYTHON_FOUND)
    message(STATUS "Python tests: Python ${Python3_VERSION}, ${Python3_LIBRARIES}")
else()
    message(STATUS "Python tests: no Python with headers and a shared libpython found; the export is tested against a stand-in only")
endif()

# For test programs that start a real interpreter.
function(kro_link_python target)
    target_link_libraries(${target} PRIVATE Python3::Python)
endfunction()

# An independent bitmap decoder for the dump tests: a Python with PIL.
if(NOT WIN32 AND NOT DEFINED CACHE{KRO_BMP_DECODER_PYTHON})
    set(_kro_decoder "")
    find_program(_kro_plain_python3 NAMES python3 NO_CACHE)
    foreach(candidate /usr/bin/python3 ${_kro_plain_python3} ${Python3_EXECUTABLE})
        execute_process(COMMAND "${candidate}" -c "import PIL.Image"
                        RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
        if(result EQUAL 0)
            set(_kro_decoder "${candidate}")
            break()
        endif()
    endforeach()
    set(KRO_BMP_DECODER_PYTHON "${_kro_decoder}" CACHE FILEPATH
        "Python with PIL that the dump tests use to decode bitmaps (empty: those checks skip)")
endif()
