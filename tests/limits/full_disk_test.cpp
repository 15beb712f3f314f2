// A swap directory whose disk fills after the images were made:
// full_disk_host.cpp run in a child with a small ext4 of its own (a loop
// device over an image file made here, mounted in a mount namespace of the
// child's, so that nobody else sees it) as KRO_SWAP_DIR, in a memory cgroup
// small enough that the images go to disk pools. A creation that said yes
// must never end in a page fault (SIGBUS) for want of blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgroup.h"

namespace {

constexpr unsigned long long kImageBytes = 64ull << 20;
// A quarter of it is less than one 1000 x 1000 x 4 image: sections go to disk.
constexpr unsigned long long kLimit = 14ull << 20;
constexpr int kSkip = 77;

std::string Mkfs() {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string path = std::string(dir) + "mkfs.ext4";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// In the child: the reason it cannot go on, written where the parent reads
// it, then the exit that says "skipped".
[[noreturn]] void SkipChild(int fd, const std::string& why) {
    const std::string text = why + " (" + std::strerror(errno) + ")";
    (void)!write(fd, text.data(), text.size());
    _exit(kSkip);
}

// A loop device over the image, detached by itself once unmounted. Another
// process may take the free device first: then the next one is tried.
std::string AttachLoop(const std::string& image, int reasons) {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) SkipChild(reasons, "no /dev/loop-control");
    const int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (file < 0) SkipChild(reasons, "cannot open the image");
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) SkipChild(reasons, "no free loop device");
        const std::string device = "/dev/loop" + std::to_string(n);
        const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) SkipChild(reasons, "cannot open " + device);
        loop_config config{};
        config.fd = static_cast<uint32_t>(file);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        // The descriptor stays open until exec, so that the device stays ours.
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) return device;
        if (errno != EBUSY) SkipChild(reasons, "cannot attach " + device);
        close(loop);
    }
    SkipChild(reasons, "every free loop device was taken meanwhile");
}

TEST(FullDiskTest, ImagesMadeBeforeTheDiskFilledKeepEveryByte) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit the small memory cgroup the run needs";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "making a file system needs root";
    const std::string mkfs = Mkfs();
    if (mkfs.empty()) GTEST_SKIP() << "no mkfs.ext4 (e2fsprogs) here";
    char base[] = "/tmp/kro-full-disk-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = base, image = dir + "/disk.img", mountPoint = dir + "/swap";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    {
        const int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kImageBytes)), 0);
        close(fd);
    }
    // 4 KiB blocks as on a full-size disk, none held back for root.
    const std::string command = mkfs + " -q -F -b 4096 -m 0 " + image + " >/dev/null 2>&1";
    const bool made = std::system(command.c_str()) == 0;
    const kro_test::Cgroup cgroup = made ? kro_test::MakeCgroup(kLimit, "kro-full-disk") : kro_test::Cgroup{};
    int reasons[2] = {-1, -1};
    ASSERT_EQ(pipe(reasons), 0);
    kro_test::ChildEnd end{};
    if (made && !cgroup.dir.empty()) {
        end = kro_test::RunInCgroup(cgroup, [&] {
            close(reasons[0]);
            if (unshare(CLONE_NEWNS) != 0) SkipChild(reasons[1], "no mount namespace can be made");
            if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                SkipChild(reasons[1], "mounts cannot be made private");
            const std::string device = AttachLoop(image, reasons[1]);
            if (mount(device.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) != 0)
                SkipChild(reasons[1], "the ext4 cannot be mounted");
            close(reasons[1]);
            setenv("KRO_SWAP_DIR", mountPoint.c_str(), 1);
            setenv("KRO_REGISTRY_FILE", "/nonexistent/kro-registry.reg", 1);
            execl(KRO_FULL_DISK_HOST, KRO_FULL_DISK_HOST, mountPoint.c_str(), static_cast<char*>(nullptr));
            _exit(126);
        });
    }
    close(reasons[1]);
    char why[512] = {};
    (void)!read(reasons[0], why, sizeof(why) - 1);
    close(reasons[0]);
    if (!cgroup.dir.empty()) rmdir(cgroup.dir.c_str());
    unlink(image.c_str());
    rmdir(mountPoint.c_str());
    rmdir(dir.c_str());
    if (!made) GTEST_SKIP() << "mkfs.ext4 failed";
    if (cgroup.dir.empty()) GTEST_SKIP() << "no memory cgroup can be made here";
    ASSERT_NE(end.status, -1) << "no child";
    if (WIFEXITED(end.status) && WEXITSTATUS(end.status) == kSkip) GTEST_SKIP() << why;
    EXPECT_TRUE(end.joined) << "the child could not join " << cgroup.dir;
    ASSERT_FALSE(WIFSIGNALED(end.status))
        << "the host was killed by signal " << WTERMSIG(end.status) << " (7: SIGBUS, a page without a block)";
    EXPECT_EQ(WEXITSTATUS(end.status), 0) << "a check of the host failed (see above)";
}

}  // namespace
