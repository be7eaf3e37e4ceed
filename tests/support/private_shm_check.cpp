/*
 * Linked into the GoogleTest programs that ctest runs through
 * private_shm.sh: when ctest expects the private /dev/shm but the case runs
 * without it, it fails rather than share the machine's quit event with
 * every other test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class PrivateShm : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (std::getenv("TW_EXPECT_PRIVATE_SHM")) {
            ASSERT_NE(std::getenv("TW_PRIVATE_SHM_ACTIVE"), nullptr)
                << "not run through tests/support/private_shm.sh: the quit event would be the machine's";
        }
    }
};

::testing::Environment *const kPrivateShm = ::testing::AddGlobalTestEnvironment(new PrivateShm);

} // namespace
