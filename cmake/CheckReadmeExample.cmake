# Fails unless README holds EXAMPLE's text verbatim as one fenced code block.
#   cmake -DREADME=README.md -DEXAMPLE=examples/quickstart.cpp -P CheckReadmeExample.cmake
file(READ "${README}" readme)
file(READ "${EXAMPLE}" example)
string(REPLACE "\r\n" "\n" readme "${readme}")
string(REPLACE "\r\n" "\n" example "${example}")
string(FIND "${readme}" "\n```cpp\n${example}```\n" at)
if(at EQUAL -1)
    get_filename_component(name "${EXAMPLE}" NAME)
    message(FATAL_ERROR "${README} has no ```cpp block equal to ${name}: copy the file into it again")
endif()
