// The wrapper every test case runs in (tests/support/run-case.sh) removes the
// case's temporary files itself: a case that a sanitizer stops before the
// program's own clean-up (halt_on_error's exit, abort_on_error's abort)
// leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace ksv {
namespace {

TEST(RunCase, ACaseStoppedBeforeItsOwnCleanUpLeavesNoTemporaryFolder) {
    const std::string wrapper = test::source_dir() + "/tests/support/run-case.sh";
    // The case makes its folder as test::TempDir does, then ends at once.
    for (const std::string end : {"exit 66", "kill -ABRT $$"}) {
        SCOPED_TRACE(end);
        test::TempDir outer;
        test::ScopedEnv tmp("TMPDIR", outer.path());
        const auto [status, output] = test::run_program(
            {"/bin/bash", wrapper, "/dev/null", "/bin/sh", "-c",
             "mkdir \"$TMPDIR/ksvtest.stopped\" && echo \"in $TMPDIR\" && " + end},
            true);
        EXPECT_EQ(status, end == "exit 66" ? 66 : 128 + 6) << output;
        // It ran in a folder of its own, which is gone.
        EXPECT_NE(output.find("in " + outer.path() + "/ksvcase."), std::string::npos) << output;
        EXPECT_TRUE(std::filesystem::is_empty(outer.path()));
    }
}

}  // namespace
}  // namespace ksv
