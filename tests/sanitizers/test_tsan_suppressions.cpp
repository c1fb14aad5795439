// The suppression file of the ThreadSanitizer run (tests/tsan.supp) keeps
// our own races visible: a deliberate race against a free that Qt makes
// inside one of its functions (qt_free_race.cpp) is reported with the file
// in force, under the options of the run (scripts/test.sh's TSAN_OPTIONS,
// or the same options when the case runs alone).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace ksv {
namespace {

// The options of the ThreadSanitizer run, with the suppression file of this
// checkout when they name none, the report on standard error.
std::string run_options() {
    std::string options = "halt_on_error=1:second_deadlock_stack=1";
    if (const char* env = std::getenv("TSAN_OPTIONS"); env != nullptr && *env != '\0') {
        options = env;
    }
    if (options.find("suppressions=") == std::string::npos) {
        options += ":suppressions=" + test::source_dir() + "/tests/tsan.supp";
    }
    return options + ":log_path=stderr:exitcode=66";
}

TEST(TsanSuppressions, ARaceAgainstAFreeInsideQtIsReported) {
    const std::string program = test::binary_dir() + "/tests/sanitizers/ksv_tsan_qt_free_race";
    test::ScopedEnv options("TSAN_OPTIONS", run_options());
    const auto [status, output] = test::run_program({program}, true);
    EXPECT_EQ(status, 66) << output;
    EXPECT_NE(output.find("WARNING: ThreadSanitizer: "), std::string::npos) << output;
    // The free is Qt's (called from libQt5Core); the read is ours.
    const auto free_at = output.find("#0 free ");
    ASSERT_NE(free_at, std::string::npos) << output;
    EXPECT_NE(output.find("libQt5Core.so.5", free_at), std::string::npos) << output;
    EXPECT_NE(output.find("qt_free_race.cpp"), std::string::npos) << output;
}

}  // namespace
}  // namespace ksv
