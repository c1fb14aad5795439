/*
 * Checks that the reported system name decides the platform predicates and the path separator, and
 * that the home directory follows HOME. Scoped objects replace the name or the variable for one
 * block, so the name is checked again after the loop to show that it came back. The unreplaced
 * name is expected to be Linux.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace ksv::platform {
namespace {

TEST(Platform, ReportsLinuxOnThisMachine) {
    EXPECT_EQ(system_name(), "Linux");
}

TEST(Platform, OverrideIsScopedAndClassifiesEachFamily) {
    struct Case {
        const char* name;
        bool windows, macos, linux_, other;
    };
    const Case cases[] = {
        {"Windows", true, false, false, false}, {"Darwin", false, true, false, false},
        {"Linux", false, false, true, false},   {"FreeBSD", false, false, false, true},
        {"OpenBSD", false, false, false, true},
    };
    for (const auto& c : cases) {
        ScopedSystemName scoped(c.name);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(system_name(), c.name);
        EXPECT_EQ(is_windows(), c.windows);
        EXPECT_EQ(is_macos(), c.macos);
        EXPECT_EQ(is_linux(), c.linux_);
        EXPECT_EQ(is_other_unix(), c.other);
        EXPECT_EQ(is_posix(), !c.windows);
        EXPECT_STREQ(path_sep(), c.windows ? "\\" : "/");
    }
    EXPECT_EQ(system_name(), "Linux");
}

TEST(Platform, HomeComesFromHomeVariableElseAccount) {
    {
        test::ScopedEnv home("HOME", "/some/where");
        EXPECT_EQ(home_dir(), "/some/where");
    }
    // Only a non-empty answer is asked for, since the account's directory depends on who runs the
    // test.
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(home_dir().empty());
}

}  // namespace
}  // namespace ksv::platform
