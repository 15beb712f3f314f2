// A memory cgroup for one child process: made under this process's own
// memory cgroup (v1) or beside it where the parent delegates memory (v2),
// with no swap, removed again when the object goes. Empty where none can be
// made (no controller, no permission).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kro_bench {

class MemoryCgroup {
public:
    explicit MemoryCgroup(unsigned long long limit) {
        const std::string name = "/kro-bench-" + std::to_string(getpid());
        const std::string bytes = std::to_string(limit);
        const std::string v1 = Own("memory");
        if (v1 != "-" && Make("/sys/fs/cgroup/memory" + v1 + name)) {
            if (Write(m_dir + "/memory.limit_in_bytes", bytes)) {
                Write(m_dir + "/memory.memsw.limit_in_bytes", bytes);  // where swap is accounted
                return;
            }
            Remove();
        }
        const std::string v2 = Own("");
        for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
            if (v2 == "-" || access((std::string(mount) + "/cgroup.controllers").c_str(), F_OK) != 0) continue;
            const std::string parent = std::string(mount) + v2.substr(0, v2.rfind('/'));
            if (Read(parent + "/cgroup.subtree_control").find("memory") == std::string::npos) continue;
            if (!Make(parent + name)) continue;
            if (Write(m_dir + "/memory.max", bytes)) {
                Write(m_dir + "/memory.swap.max", "0");
                return;
            }
            Remove();
        }
    }
    ~MemoryCgroup() { Remove(); }
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    explicit operator bool() const { return !m_dir.empty(); }
    bool Join(pid_t pid) const { return Write(m_dir + "/cgroup.procs", std::to_string(pid)); }

private:
    static bool Write(const std::string& path, const std::string& text) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // This process's cgroup in the hierarchy of `controllers` ("" for the
    // unified one), "-" where it has none.
    static std::string Own(const std::string& controllers) {
        std::istringstream lines(Read("/proc/self/cgroup"));
        for (std::string line; std::getline(lines, line);) {
            const size_t a = line.find(':'), b = line.find(':', a + 1);
            if (a == std::string::npos || b == std::string::npos) continue;
            const std::string names = "," + line.substr(a + 1, b - a - 1) + ",";
            if (controllers.empty() ? b == a + 1 : names.find("," + controllers + ",") != std::string::npos)
                return line.substr(b + 1) == "/" ? "" : line.substr(b + 1);
        }
        return "-";
    }
    bool Make(const std::string& dir) {
        if (mkdir(dir.c_str(), 0755) != 0) return false;
        m_dir = dir;
        return true;
    }
    void Remove() {
        if (!m_dir.empty()) rmdir(m_dir.c_str());
        m_dir.clear();
    }

    std::string m_dir;
};

}  // namespace kro_bench
