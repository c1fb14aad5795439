// The plain edition (built into its program only): FIPS activation touches
// nothing and connecting does without it.
#include "exec/command_exec.h"
#include "exec/fips_impl.h"
#include "exec/host_system.h"
#include "fips_test_support.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/base_tasks.h"
#include "service/vpn_cfg_mgr.h"
#include "support/captured_log.h"
#include "support/fake_host_system.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ksv::FIPSImpl;
using ksv::platform::ScopedSystemName;
using ksv::test::captured_log;
using ksv::test::FakeHostSystem;
using ksv::test::ScopedEnv;
using ksv::test::TempDir;
using ksv::test::write_file;
using Env = std::map<std::string, std::string>;
namespace detail = ksv::fips_detail;
using namespace ksv::fips_test;

// ---- the plain edition --------------------------------------------------------------

class FipsPlainEdition : public FipsTest {};

TEST_F(FipsPlainEdition, TouchesNothingAndConnectsWithoutIt) {
    // The expectations below hold for this edition alone, so a build into the wrong program stops
    // here with a clear message.
    ASSERT_FALSE(ksv::ENABLE_FIPS) << "built into the plain edition's program only";
    FipsFolder folder;
    // Stands in for the machine and counts the calls made to it, which the check for 0 near the
    // end relies on.
    auto host = std::make_shared<FakeHostSystem>();
    ksv::ScopedHostSystem scoped(host);
    for (const char* system : {"Linux", "Darwin", "Windows", "FreeBSD"}) {
        ScopedSystemName sys(system);
        EXPECT_FALSE(FIPSImpl::is_fips());
        EXPECT_FALSE(FIPSImpl::fips_env_vars());
        EXPECT_FALSE(FIPSImpl::fips_env_vars("/R/"));
        // False here means that there is no provider to speak of; in this edition it does not lead
        // to a refused connection.
        EXPECT_FALSE(FIPSImpl::check_fips_env_ready());
        EXPECT_FALSE(FIPSImpl::check_fips_env_ready(true, "/R/"));
        EXPECT_EQ(ksv::fips_version_suffix(), "");
    }
    TempDir logs;
    ksv::set_service_log_folder_override(logs.path());
    // An empty argument list yields no command. The log check below shows that FIPS was not the
    // reason.
    EXPECT_FALSE(ksv::Tasks::connect_openvpn(nlohmann::json::array()));
    ksv::set_service_log_folder_override(std::nullopt);
    EXPECT_EQ(host->calls(), 0);
    EXPECT_FALSE(captured_log().contains("FIPS"));
    // The closing quote follows the version directly, so an edition tag in between would fail the
    // search.
    EXPECT_NE(ksv::OPENVPN_PARAMS().find("--setenv IV_GUI_VER \"KSVC-3.0.2\" --push-peer-info"),
              std::string::npos);
}

}  // namespace
