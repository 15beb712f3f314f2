// The library's fork handlers: one registration (pthread_atfork, made at the
// first join; Win32 has no fork and registers nothing) walks the subsystems
// that joined. In a child only the forking thread exists: state that names
// other threads, or a lock one of them held, must be mended in the child.
//
// The walk runs the prepare hooks in the order of ForkRank and the parent
// and child hooks in the reverse order. A lock that may be held while
// another is taken ranks before it, so that the walk takes them in the
// order every thread does and never waits for a lock a thread holds while
// it waits for one the walk has taken.
#pragma once

namespace kro {
namespace os {

enum class ForkRank {
    Sections,         // the pools, their views and their books
    Registry,         // the registry file's snapshot
    Tags,             // the message tags
    DebugOutput,      // the poll and write of a line: any holder may write one
    CallGenerations,  // the stores of an installed object: held for stores only
    Commit,           // the commit charges' table: taken under any other lock, never around one
    Clock,            // no lock; first in a child, so that its ids are the child's
    Count
};

struct ForkHooks {
    void (*prepare)();  // takes the subsystem's locks (null: none)
    void (*parent)();   // gives them back in the parent
    void (*child)();    // mends the subsystem's state in the child and gives them back
};

// Puts a subsystem's hooks into the walk, once per rank, making the
// registration at the first join. Call it before the subsystem first takes
// a lock its hooks take, and never with one of those locks held (a join
// waits for a fork in progress). False where the system refused the
// registration: no hook then runs, and the subsystem must keep nothing that
// a child could not use.
bool JoinFork(ForkRank rank, const ForkHooks& hooks);

// Held around a vfork whose child only makes system calls and exits. Where
// vfork is a fork that runs the handlers (under ThreadSanitizer), the walk
// is not made for it, so that a caller holding a lock the walk takes does
// not wait for itself.
class UnwalkedFork {
public:
    UnwalkedFork();
    ~UnwalkedFork();
    UnwalkedFork(const UnwalkedFork&) = delete;
    UnwalkedFork& operator=(const UnwalkedFork&) = delete;
};

}  // namespace os
}  // namespace kro
