// Memory cgroups the limit tests make for a child process: v1 beneath this
// process's memory cgroup, or v2 beside it where the parent delegates memory.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kro_test {

inline bool WriteText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// This process's cgroup path in the hierarchy whose controllers field is
// `controllers` ("" for the unified one).
inline std::string OwnCgroup(const std::string& controllers) {
    std::istringstream lines(ReadText("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const size_t a = line.find(':');
        const size_t b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const std::string names = "," + line.substr(a + 1, b - a - 1) + ",";
        if (controllers.empty() ? b == a + 1 : names.find("," + controllers + ",") != std::string::npos)
            return line.substr(b + 1) == "/" ? "" : line.substr(b + 1);
    }
    return "-";
}

// A new memory cgroup of nLimit bytes without swap: the directory and the
// file that takes a process id, or empty strings when none can be made.
struct Cgroup {
    std::string dir, procs;
};

inline Cgroup MakeCgroup(unsigned long long nLimit, const char* pszName) {
    const std::string name = "/" + std::string(pszName) + "-" + std::to_string(getpid());
    const std::string limit = std::to_string(nLimit);
    // v1: a child of this process's memory cgroup.
    const std::string v1 = OwnCgroup("memory");
    if (v1 != "-") {
        const std::string dir = "/sys/fs/cgroup/memory" + v1 + name;
        if (mkdir(dir.c_str(), 0755) == 0) {
            if (WriteText(dir + "/memory.limit_in_bytes", limit)) {
                WriteText(dir + "/memory.memsw.limit_in_bytes", limit);  // where swap is accounted
                return {dir, dir + "/cgroup.procs"};
            }
            rmdir(dir.c_str());
        }
    }
    // v2: beside this process's cgroup, where the parent hands out memory.
    const std::string v2 = OwnCgroup("");
    for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (v2 == "-" || access((std::string(mount) + "/cgroup.controllers").c_str(), F_OK) != 0) continue;
        const std::string parent = std::string(mount) + v2.substr(0, v2.rfind('/'));
        if (ReadText(parent + "/cgroup.subtree_control").find("memory") == std::string::npos) continue;
        const std::string dir = parent + name;
        if (mkdir(dir.c_str(), 0755) != 0) continue;
        if (WriteText(dir + "/memory.max", limit)) {
            WriteText(dir + "/memory.swap.max", "0");
            return {dir, dir + "/cgroup.procs"};
        }
        rmdir(dir.c_str());
    }
    return {};
}

// How a child run by RunInCgroup ended.
struct ChildEnd {
    bool joined;  // it joined the cgroup (true where there is none to join)
    bool told;    // it was told to go on
    int status;   // as waitpid gives it; -1 where it could not be started
    rusage usage;
};

// Forks a child that joins the cgroup (if any) before it runs inChild, which
// does not return (it execs or exits); waits for it.
template <typename InChild>
ChildEnd RunInCgroup(const Cgroup& cgroup, InChild inChild) {
    ChildEnd end{false, false, -1, {}};
    int ready[2];
    if (pipe(ready) != 0) return end;
    const pid_t child = fork();
    if (child < 0) return end;
    if (child == 0) {
        close(ready[1]);
        char go = 0;
        if (read(ready[0], &go, 1) != 1) _exit(120);
        inChild();
        _exit(121);
    }
    close(ready[0]);
    end.joined = cgroup.procs.empty() || WriteText(cgroup.procs, std::to_string(child));
    end.told = write(ready[1], "g", 1) == 1;  // one that was not exits with 120
    close(ready[1]);
    if (wait4(child, &end.status, 0, &end.usage) != child) end.status = -1;
    return end;
}

// The parent's checks of a child RunInCgroup ran: false, with a failure
// added, where there was no child.
inline bool ChildRan(const Cgroup& cgroup, const ChildEnd& end) {
    EXPECT_TRUE(end.joined) << "the child could not join " << cgroup.dir;
    EXPECT_TRUE(end.told) << "the child was not told to go on";
    if (end.status != -1) return true;
    ADD_FAILURE() << "no child";
    return false;
}

}  // namespace kro_test
