// The test process's Python interpreter, and a hook on its allocator that
// counts live blocks and can fail the nth allocation.
#pragma once

#include <Python.h>

#include <string>

namespace kro_test {

// Starts the interpreter on first use and keeps it for the process. Python
// allocates with the C library's malloc here, so that the sanitizers see
// every Python block.
void StartPython();

// While it lives, every allocation of the interpreter's object and memory
// domains passes through it.
class PythonAllocations {
public:
    PythonAllocations();
    ~PythonAllocations();
    PythonAllocations(const PythonAllocations&) = delete;
    PythonAllocations& operator=(const PythonAllocations&) = delete;

    // The nth allocation from now fails (1 = the next one); 0 disarms.
    void FailNth(int n);
    // Whether the armed failure has happened.
    bool Failed() const;
    // Blocks allocated through the hook and not yet freed.
    long long Live() const;
};

// Collects garbage and empties the interpreter's free lists, so that what a
// call leaves behind shows in PythonAllocations::Live.
void CollectPython();

// The text of a str object, or a note of what the object is instead.
std::string Utf8(PyObject* text);

}  // namespace kro_test
