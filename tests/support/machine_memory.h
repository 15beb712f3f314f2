// What this machine can back right now, measured apart from the library's
// own figures: a request below it that the library refuses is a fault, not
// a reason to skip.
#pragma once

#include <cstdint>
#include <string>

namespace kro_test {

// Bytes a new request of this process could have now: the memory the
// system calls available plus free swap (the remaining commit on Windows),
// no more than this process's memory cgroup has left.
uint64_t BackableBytes();

// Empty where the machine can back nBytes with room to spare; otherwise why
// a refusal of them is no fault, for a skip. Sections may be kept on the
// swap directory's disk, whose free space they then need as well.
enum class Backed { InMemory, InSections };
std::string BeyondThisMachine(uint64_t nBytes, Backed backed = Backed::InMemory);

}  // namespace kro_test
