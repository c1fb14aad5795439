#include "service/vpn_cfg_mgr.h"

#include "platform/platform.h"
#include "service_test_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ksv::VPNCfgMgr;
using ksv::test::captured_log;
using ksv::test::read_file;
using ksv::test::TempDir;
using ksv::test::write_file;

namespace {

unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

class VPNCfgMgrTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the directory must be root-owned";
        }
        secure = tmp.file("lib/ksvc");
        sweep = tmp.file("oldtmp");
        fs::create_directories(sweep);
        mgr().set_dir_override_for_tests(secure, sweep);
        captured_log().clear();
    }
    void TearDown() override { mgr().set_dir_override_for_tests(std::nullopt); }

    static VPNCfgMgr& mgr() { return VPNCfgMgr::instance(); }

    TempDir tmp;
    std::string secure;
    std::string sweep;
};

TEST_F(VPNCfgMgrTest, FirstUseCreatesRootOnlyDirWithTwoEmptyOwnerOnlyFiles) {
    mgr().initialize();
    ASSERT_TRUE(mgr().is_ready());
    EXPECT_EQ(mode_of(secure), 0700u);
    EXPECT_EQ(mgr().secure_dir(), secure);
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    ASSERT_TRUE(ovpn && auth);
    for (const auto& [file, prefix] :
         {std::pair{*ovpn, std::string(ksv::OVPN_TEMPLATE)}, {*auth, ksv::AUTH_FILE_TEMPLATE}}) {
        EXPECT_EQ(fs::path(file).parent_path().string(), secure);
        const auto name = fs::path(file).filename().string();
        ASSERT_EQ(name.size(), prefix.size() + 8) << name;
        EXPECT_EQ(name.rfind(prefix, 0), 0u);
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", prefix.size()),
                  std::string::npos);
        EXPECT_EQ(fs::file_size(file), 0u);
        EXPECT_EQ(mode_of(file), 0600u);
    }
    EXPECT_TRUE(captured_log().contains("Ovpn configuration manager initialization complete"));
}

TEST_F(VPNCfgMgrTest, InitializeSweepsLeftoversWithoutFollowingLinks) {
    fs::create_directories(secure);
    ::chmod(secure.c_str(), 0700);
    write_file(secure + "/kjnsdfBSDFBold00001", "old profile");
    write_file(secure + "/sdfvSDFVGvold00001", "old creds");
    write_file(sweep + "/kjnsdfBSDFBtmp", "x");
    write_file(sweep + "/sdfvSDFVGvtmp", "y");
    write_file(sweep + "/unrelated", "keep");
    const std::string victim = tmp.file("victim");
    write_file(victim, "must stay");
    fs::create_symlink(victim, sweep + "/kjnsdfBSDFBlink");

    mgr().initialize();
    ASSERT_TRUE(mgr().is_ready());
    EXPECT_EQ(names_with_prefix(secure, ksv::OVPN_TEMPLATE).size(), 1u);
    EXPECT_EQ(names_with_prefix(secure, ksv::AUTH_FILE_TEMPLATE).size(), 1u);
    EXPECT_TRUE(names_with_prefix(sweep, ksv::OVPN_TEMPLATE).empty());
    EXPECT_TRUE(names_with_prefix(sweep, ksv::AUTH_FILE_TEMPLATE).empty());
    EXPECT_TRUE(fs::exists(sweep + "/unrelated"));
    EXPECT_EQ(read_file(victim), "must stay");
}

TEST_F(VPNCfgMgrTest, SecondInitializeKeepsTheSameFiles) {
    mgr().initialize();
    const auto first = mgr().get_ovpn_cfg_file_names();
    mgr().initialize();
    EXPECT_EQ(mgr().get_ovpn_cfg_file_names(), first);
}

struct BadDirCase {
    const char* name;
    // Prepares the path; returns the expected error text.
    std::function<std::string(const std::string& path, TempDir& tmp)> prepare;
    friend void PrintTo(const BadDirCase& c, std::ostream* os) { *os << c.name; }
};

class VPNCfgMgrBadDir : public VPNCfgMgrTest, public ::testing::WithParamInterface<BadDirCase> {};

TEST_P(VPNCfgMgrBadDir, IsRefusedWithItsReasonAndNothingIsWritten) {
    const std::string expected = GetParam().prepare(secure, tmp);
    mgr().initialize();
    EXPECT_FALSE(mgr().is_ready());
    ASSERT_TRUE(mgr().get_secure_dir_error());
    EXPECT_EQ(*mgr().get_secure_dir_error(), expected);
    EXPECT_TRUE(captured_log().contains("SECURITY: refusing to initialize VPN config manager: " +
                                        expected));
    mgr().set_ovpn_content("client\n", std::string("user\npass\n"));
    EXPECT_TRUE(captured_log().contains("Attempted to set cfg file without initializing"));
    const auto names = mgr().get_ovpn_cfg_file_names();
    EXPECT_FALSE(names.first);
    EXPECT_FALSE(names.second);
    // Nothing with either prefix anywhere under the test folder.
    for (auto it = fs::recursive_directory_iterator(tmp.path());
         it != fs::recursive_directory_iterator(); ++it) {
        const auto name = it->path().filename().string();
        EXPECT_NE(name.rfind(ksv::OVPN_TEMPLATE, 0), 0u) << it->path();
        EXPECT_NE(name.rfind(ksv::AUTH_FILE_TEMPLATE, 0), 0u) << it->path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VPNCfgMgrBadDir,
    ::testing::Values(
        BadDirCase{"PlainFile",
                   [](const std::string& p, TempDir&) {
                       fs::create_directories(fs::path(p).parent_path());
                       write_file(p, "");
                       return "Cannot create/chmod secure config dir " + p + ": Not a directory";
                   }},
        BadDirCase{"SymlinkToRootDir",
                   [](const std::string& p, TempDir& tmp) {
                       const std::string target = tmp.file("elsewhere");
                       fs::create_directories(target);
                       ::chmod(target.c_str(), 0755);
                       fs::create_directories(fs::path(p).parent_path());
                       fs::create_directory_symlink(target, p);
                       return "Cannot create/chmod secure config dir " + p + ": Not a directory";
                   }},
        BadDirCase{"OwnedByUser1000",
                   [](const std::string& p, TempDir&) {
                       fs::create_directories(p);
                       ::chmod(p.c_str(), 0700);
                       EXPECT_EQ(::chown(p.c_str(), 1000, 1000), 0);
                       return "Secure config dir " + p + " is not root-owned (uid=1000)";
                   }},
        BadDirCase{"GroupWritable",
                   [](const std::string& p, TempDir&) {
                       fs::create_directories(p);
                       ::chmod(p.c_str(), 0770);
                       return "Secure config dir " + p + " is group/other-writable (mode=770)";
                   }},
        BadDirCase{"WorldWritable",
                   [](const std::string& p, TempDir&) {
                       fs::create_directories(p);
                       ::chmod(p.c_str(), 0777);
                       return "Secure config dir " + p + " is group/other-writable (mode=777)";
                   }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VPNCfgMgrTest, SymlinkedDirTargetKeepsItsMode) {
    const std::string target = tmp.file("elsewhere");
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    fs::create_directories(fs::path(secure).parent_path());
    fs::create_directory_symlink(target, secure);
    mgr().initialize();
    EXPECT_FALSE(mgr().is_ready());
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(VPNCfgMgrTest, WritesProfileAndCredentialsAndNamesBoth) {
    mgr().initialize();
    mgr().set_ovpn_content("client\nremote a 1\n", std::string("alice\nsecret\n"));
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    ASSERT_TRUE(ovpn && auth);
    EXPECT_EQ(read_file(*ovpn), "client\nremote a 1\n");
    EXPECT_EQ(read_file(*auth), "alice\nsecret\n");
    EXPECT_EQ(mode_of(*ovpn), 0600u);
    EXPECT_EQ(mode_of(*auth), 0600u);
}

TEST_F(VPNCfgMgrTest, WithoutCredentialsTheCredentialFileIsUntouchedAndNotNamed) {
    mgr().initialize();
    const auto both = mgr().get_ovpn_cfg_file_names();
    write_file(*both.second, "");
    mgr().set_ovpn_content("client\n", std::nullopt);
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    EXPECT_EQ(ovpn, both.first);
    EXPECT_FALSE(auth);
    EXPECT_EQ(read_file(*both.second), "");
}

TEST_F(VPNCfgMgrTest, CleanupEmptiesBothFilesInPlaceAndNamesBothAgain) {
    mgr().initialize();
    mgr().set_ovpn_content("client\n", std::nullopt);
    const auto ovpn = *mgr().get_ovpn_cfg_file_names().first;
    const auto auth_path = names_with_prefix(secure, ksv::AUTH_FILE_TEMPLATE).at(0);
    write_file(secure + "/" + auth_path, "left\nover\n");
    ::chmod(ovpn.c_str(), 0644);
    mgr().cleanup_current_files();
    const auto [o, a] = mgr().get_ovpn_cfg_file_names();
    ASSERT_TRUE(o && a);
    for (const auto& f : {*o, *a}) {
        EXPECT_EQ(fs::file_size(f), 0u);
        EXPECT_EQ(mode_of(f), 0600u);
    }
    EXPECT_TRUE(captured_log().contains("Cleared ovpn config/credential files after disconnect"));
}

TEST_F(VPNCfgMgrTest, CleanupAndWriteNeverFollowALinkSwappedIn) {
    mgr().initialize();
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    const std::string victim = tmp.file("victim");
    write_file(victim, "precious");
    fs::remove(*ovpn);
    fs::create_symlink(victim, *ovpn);
    mgr().cleanup_current_files();
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_THROW(mgr().set_ovpn_content("client\n", std::string("u\np\n")), std::system_error);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(fs::file_size(*auth), 0u);
}

TEST_F(VPNCfgMgrTest, FailedCredentialWriteLeavesNoProfileOnDisk) {
    mgr().initialize();
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    fs::remove(*auth);
    fs::create_directory(*auth);  // the credential file cannot be opened for writing
    EXPECT_THROW(mgr().set_ovpn_content("client\nsecret-ish\n", std::string("u\np\n")),
                 std::system_error);
    EXPECT_EQ(fs::file_size(*ovpn), 0u);
}

TEST_F(VPNCfgMgrTest, DestroyRemovesBothFilesAndNextUseStartsOver) {
    mgr().initialize();
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    mgr().destroy();
    EXPECT_FALSE(fs::exists(*ovpn));
    EXPECT_FALSE(fs::exists(*auth));
    EXPECT_FALSE(mgr().is_ready());
    EXPECT_TRUE(captured_log().contains("Cleaned up ovpn cfg"));
    mgr().initialize();
    EXPECT_TRUE(mgr().is_ready());
}

TEST_F(VPNCfgMgrTest, UseBeforeInitializeDoesNothing) {
    mgr().cleanup_current_files();
    mgr().destroy();
    EXPECT_FALSE(fs::exists(secure));
    const auto names = mgr().get_ovpn_cfg_file_names();
    EXPECT_FALSE(names.first || names.second);
    EXPECT_TRUE(captured_log().contains("Attempted to get cfg file without initializing"));
}

TEST_F(VPNCfgMgrTest, OnWindowsFilesGoToTheTempFolderWithoutOwnershipCheck) {
    ksv::platform::ScopedSystemName windows(ksv::platform::kWindows);
    mgr().set_dir_override_for_tests(std::nullopt);
    const std::string temp = tmp.file("systemp");
    fs::create_directories(temp);
    ASSERT_EQ(::chown(temp.c_str(), 1000, 1000), 0);
    ksv::test::ScopedEnv tmpdir("TMPDIR", temp);
    mgr().initialize();
    ASSERT_TRUE(mgr().is_ready());
    EXPECT_FALSE(mgr().secure_dir());
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    EXPECT_EQ(fs::path(*ovpn).parent_path().string(), temp);
    EXPECT_EQ(fs::path(*auth).parent_path().string(), temp);
    mgr().destroy();
}

}  // namespace
