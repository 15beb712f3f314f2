// The test process's files in the temp directory: kept while it runs,
// whatever its children do, and removed by a later run once it has ended.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_files.h"

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A child that ends through exit runs the parent's exit handlers: a death
// test's child, or one forked by a test.
TEST(TempFiles, ChildExitKeepsTheParentsFiles) {
    const std::string debug = std::getenv("KRO_DEBUG_OUTPUT");
    const std::string registry = std::getenv("KRO_REGISTRY_FILE");
    ASSERT_TRUE(Exists(debug));
    ASSERT_TRUE(Exists(registry));
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(Exists(debug));
    EXPECT_TRUE(Exists(registry));
}

// What a run that ended without its exit handlers left (one that crashed,
// or was killed at its time-out) goes; a live run's files stay, and so do
// recent ones, whose process may live in another pid namespace.
TEST(TempFiles, FilesOfEndedRunsAreRemoved) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::string ended = "/tmp/kro-debug-" + std::to_string(child) + "-left";
    const std::string endedDir = "/tmp/kro-dumps-" + std::to_string(child) + "-Suite-Case";
    std::ofstream(ended) << "left";
    std::filesystem::create_directories(endedDir);
    std::ofstream(endedDir + "/a.bmp") << "left";
    ASSERT_TRUE(Exists(ended));
    ASSERT_TRUE(Exists(endedDir + "/a.bmp"));
    const std::string recent = "/tmp/kro-registry-" + std::to_string(child) + "-recent";
    std::ofstream(recent) << "just written";
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(ended, old);
    std::filesystem::last_write_time(endedDir, old);
    const std::string own = kro_test::CreateOwnTempFile("registry");
    kro_test::RemoveFilesOfEndedRuns();
    EXPECT_FALSE(Exists(ended));
    EXPECT_FALSE(Exists(endedDir));
    EXPECT_TRUE(Exists(recent)) << "too young to be of an ended run, from here";
    std::filesystem::remove(recent);
    EXPECT_TRUE(Exists(own));
    EXPECT_TRUE(Exists(std::getenv("KRO_DEBUG_OUTPUT")));
}

}  // namespace
