// A fixture base that gives every test a fresh process-wide state: empty
// registry, messages off, no tags, no sink, no armed faults.
#pragma once

#include <gtest/gtest.h>

#include "log_capture.h"
#include "registry_fixture.h"

namespace kro_test {

void ResetLibraryState();

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Registry registry;
};

// Live OS objects, for "nothing left behind" checks.
struct LiveObjects {
    long long pages, sections, views, files;
    unsigned long long committed;  // bytes the library holds charged against what may be committed
    static LiveObjects Now();
    bool operator==(const LiveObjects& o) const {
        return pages == o.pages && sections == o.sections && views == o.views && files == o.files &&
               committed == o.committed;
    }
};
::std::ostream& operator<<(::std::ostream& os, const LiveObjects& live);

}  // namespace kro_test
