// Sections are ranges of the library's memfd pools. The library tells where
// a named section lies (test builds keep the names); the rest comes from the
// system: the pool's descriptor and size from fstat, the views from
// /proc/self/maps, matched to sections by the pool's identity and offset.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../section_probe.h"
#include "platform/posix/section_lookup.h"
#include "trace_sink.h"

namespace kro_test {

using kro::os::pool::SectionInfo;

bool SectionExists(const std::wstring& name) { return SectionBytes(name) != 0; }

uint64_t SectionBytes(const std::wstring& name) {
    SectionInfo info{};
    if (!kro::os::pool::FindSection(Narrow(name).c_str(), &info)) return 0;
    struct stat st {};
    // The range must lie inside a real memfd of this process.
    if (fstat(info.fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < info.nOffset + info.nSpan) return 0;
    return info.nSize;
}

uint64_t ReportedBytes(uint64_t bytes) { return bytes; }

int MappedSectionViews(const std::wstring& prefix) {
    const std::string wanted = Narrow(prefix);
    std::ifstream maps("/proc/self/maps");
    int views = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/memfd:KroBufferAllocator sections") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, device;
        unsigned long long inode = 0;
        fields >> range >> perms >> offset >> device >> inode;
        const size_t colon = device.find(':');
        const dev_t dev = makedev(std::stoul(device.substr(0, colon), nullptr, 16),
                                  std::stoul(device.substr(colon + 1), nullptr, 16));
        char name[250];
        if (kro::os::pool::SectionNameAt(dev, static_cast<ino_t>(inode), std::stoull(offset, nullptr, 16),
                                         name, sizeof(name)) &&
            std::string(name).compare(0, wanted.size(), wanted) == 0)
            ++views;
    }
    return views;
}

}  // namespace kro_test
