// The FIPS edition (build/fips, built into its program only): the version
// tag, OpenVPN's environment, and no connection without an active provider.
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

// ---- the FIPS edition ---------------------------------------------------------------

class FipsEdition : public FipsTest {
  protected:
    void SetUp() override {
        // An ASSERT ends SetUp at once, so in the wrong program no override is set and no test
        // body runs.
        ASSERT_TRUE(ksv::ENABLE_FIPS) << "built into the FIPS edition's program only";
        // The override replaces the base class's SetUp, so that one has to be called by hand.
        FipsTest::SetUp();
        ksv::set_service_log_folder_override(logs.path());
        // A connect writes its files before it probes the provider: never
        // into the machine's own secure folder.
        ksv::VPNCfgMgr::instance().set_dir_override_for_tests(logs.file("secure"),
                                                              logs.file("sweep"));
    }
    void TearDown() override {
        ksv::VPNCfgMgr::instance().set_dir_override_for_tests(std::nullopt);
        ksv::set_service_log_folder_override(std::nullopt);
    }
    // Holds the log folder as well as the secure and sweep folders. As a member it is destroyed
    // after TearDown, so the overrides are gone before the folder they point to.
    TempDir logs;
};

TEST_F(FipsEdition, VersionTagAndExecutable) {
    EXPECT_TRUE(FIPSImpl::is_fips());
    // The suffix brings its own leading blank because it is put straight behind the version:
    // "KSVC-3.0.2" becomes "KSVC-3.0.2 FIPS 140-3".
    EXPECT_EQ(ksv::fips_version_suffix(), " FIPS 140-3");
    EXPECT_NE(ksv::OPENVPN_PARAMS().find(
                  "--setenv IV_GUI_VER \"KSVC-3.0.2 FIPS 140-3\" --push-peer-info"),
              std::string::npos)
        << ksv::OPENVPN_PARAMS();
    EXPECT_EQ(ksv::OPENVPN(), "/usr/bin/KSVC_bin/openvpn");
}

TEST_F(FipsEdition, PublicOperationsFollowTheProvider) {
    FipsFolder folder;
    // Without a library path of its own the service passes on the program folder alone, which is
    // what the check below expects.
    ScopedEnv own("LD_LIBRARY_PATH", std::nullopt);
    const auto env = FIPSImpl::fips_env_vars();
    ASSERT_TRUE(env);
    EXPECT_EQ(env->at("LD_LIBRARY_PATH"), folder.bin());
    EXPECT_TRUE(FIPSImpl::check_fips_env_ready());
    // Only the tool's listing changes between the two checks, so the second answer shows that the
    // provider is probed again and no earlier result is reused.
    folder.listing(kInactiveListing);
    EXPECT_FALSE(FIPSImpl::check_fips_env_ready());
}

TEST_F(FipsEdition, ConnectIsRefusedWithoutTheProvider) {
    FipsFolder folder;
    fs::remove(folder.bin() + "/ossl-modules/fips.so");
    ksv::Tasks tasks;
    // Goes through the request decoder, as a client's message would; a refused connect comes back
    // to it as -1.
    const int reply =
        tasks.decode_and_execute({{"request_no", 1},
                                  {"args", {"client\nremote vpn.example.com\n", nullptr, false}},
                                  {"operation", "connect_openvpn"}});
    EXPECT_EQ(reply, -1);
    const std::string text = captured_log().text();
    const auto missing = text.find("error FIPS: provider module not found at " + folder.bin() +
                                   "/ossl-modules/fips.so");
    const auto refusal =
        text.find("error FIPS required but provider not ready; refusing to connect");
    // Both positions must be real before they are compared: npos is the largest value, so a
    // missing refusal would pass the comparison below.
    ASSERT_NE(missing, std::string::npos) << text;
    ASSERT_NE(refusal, std::string::npos) << text;
    // The cause is logged before the refusal, so the log reads in the order of events.
    EXPECT_LT(missing, refusal);

    // An inactive provider is refused the same way.
    fs::remove(folder.bin() + "/ossl-modules/fips.so");
    // With the module back, the probe gets as far as running the tool, and the refusal now comes
    // from its listing.
    write_file(folder.bin() + "/ossl-modules/fips.so", "module");
    folder.listing(kInactiveListing);
    captured_log().clear();
    EXPECT_FALSE(ksv::Tasks::connect_openvpn({"client\n", nullptr, false}));
    EXPECT_TRUE(captured_log().contains("info FIPS provider NOT active"));
    EXPECT_TRUE(
        captured_log().contains("FIPS required but provider not ready; refusing to connect"));
}

// Needs root (label root): the secure directory must be root-owned.
class FipsEditionAsRoot : public FipsEdition {
  protected:
    void SetUp() override {
        // Checked before the base SetUp, so a skipped test leaves the service's folders alone.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the secure directory must be root-owned";
        }
        FipsEdition::SetUp();
    }
};

TEST_F(FipsEditionAsRoot, ConnectHandsOpenVPNTheEnvironment) {
    FipsFolder folder;
    ScopedEnv own("LD_LIBRARY_PATH", "/opt/lib");
    TempDir secure_root;
    auto& mgr = ksv::VPNCfgMgr::instance();
    // Takes the place of the fixture's folders. The secure directory has blanks in its path, and
    // its parent does not exist yet.
    mgr.set_dir_override_for_tests(secure_root.file("Kestrova VPN Client/private"),
                                   secure_root.file("sweep"));
    const auto d = ksv::Tasks::connect_openvpn(
        {"client\ndev tun\nremote vpn.example.com 1194\n", nullptr, false});
    // Cleaning up comes before the override is dropped, while the manager still points at this
    // test's folder, and before the ASSERTs, so that a failed check does not leave the files
    // behind.
    mgr.cleanup_current_files();
    mgr.set_dir_override_for_tests(std::nullopt);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->env_extra);
    const std::string b = folder.bin();
    // The same four variables as env_vars() gives on Linux, now attached to the command that will
    // start OpenVPN.
    EXPECT_EQ(*d->env_extra, (Env{{"OPENSSL_CONF", b + "/openssl.cnf"},
                                  {"OPENSSL_MODULES", b + "/ossl-modules"},
                                  {"OPENSSL_CONF_INCLUDE", b},
                                  {"LD_LIBRARY_PATH", b + ":/opt/lib"}}));
    // The command must be held as a list of arguments; std::get throws if the variant holds its
    // other form.
    const auto& argv = std::get<std::vector<std::string>>(d->cmd);
    EXPECT_EQ(argv.front(), "/usr/bin/KSVC_bin/openvpn");
}

}  // namespace
