# Text searched in a binary read as hex (file(READ ... HEX)), for the
# scripts that check what a shipped binary holds.

# The hex of text with each byte widened to width bytes, little-endian.
function(_kro_widen text width out)
    string(HEX "${text}" hex)
    if(width EQUAL 1)
        set(${out} "${hex}" PARENT_SCOPE)
        return()
    endif()
    string(REPEAT "00" ${width} zeros)
    string(SUBSTRING "${zeros}" 2 -1 pad)
    string(REGEX REPLACE "(..)" "\\1${pad}" wide "${hex}")
    set(${out} "${wide}" PARENT_SCOPE)
endfunction()

# Whether needle occurs at a byte boundary of the hex haystack.
function(_kro_contains haystack needle out)
    set(${out} FALSE PARENT_SCOPE)
    while(TRUE)
        string(FIND "${haystack}" "${needle}" at)
        if(at EQUAL -1)
            return()
        endif()
        math(EXPR odd "${at} % 2")
        if(NOT odd)
            set(${out} TRUE PARENT_SCOPE)
            return()
        endif()
        math(EXPR next "${at} + 1")
        string(SUBSTRING "${haystack}" ${next} -1 haystack)
    endwhile()
endfunction()
