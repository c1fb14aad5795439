#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Never the session bus of the desktop the tests run on (its keyring
    // above all): a case that needs a session bus starts one of its own and
    // names it; the others, and the programs they start, reach none.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ksv-tests-have-no-session-bus", 1);
    // Death tests fork; the thread-safe style re-runs the test binary instead,
    // which keeps them sound when a test has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int rc = RUN_ALL_TESTS();
    // A program run by scripts/isolate.sh asks for a status of its own when
    // every case it ran was skipped, so that a caller that reads only the
    // status (CTest, SKIP_RETURN_CODE) shows it as skipped instead of passed.
    const char* skipped_exit = std::getenv("KSV_ALL_SKIPPED_EXIT");
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (rc == 0 && skipped_exit != nullptr && *skipped_exit != '\0' &&
        unit->test_to_run_count() > 0 && unit->skipped_test_count() == unit->test_to_run_count()) {
        return std::atoi(skipped_exit);
    }
    return rc;
}
