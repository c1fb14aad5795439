/*
 * Runs the process-wide configuration manager against real folders and checks the names, modes and
 * contents of the files left after each step. The fixture points the singleton at a folder below a
 * fresh temporary directory and takes that override away again afterwards, since its state and the
 * captured log outlive a single test. A connection's usual path is initialize, then
 * set_ovpn_content to write its files, get_ovpn_cfg_file_names to learn the latest names, and
 * attach_process to tie them to a pid. The files go again through release_process,
 * cleanup_current_files or destroy, and much of the checking is about which of these may remove
 * what.
 */
#include "service/vpn_cfg_mgr.h"

#include "platform/platform.h"
#include "support/captured_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ksv::VPNCfgMgr;
using ksv::test::captured_log;
using ksv::test::read_file;
using ksv::test::TempDir;
using ksv::test::write_file;

namespace {

// lstat reports on the path itself, so a link would show its own mode and not its target's. The
// mask 07777 keeps the set-id and sticky bits, so an expected 0700 fails on those too. If lstat
// fails, the test is marked failed and the result is 0.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The names come back in directory order, which is unspecified, so a caller that compares them has
// to sort first. A missing folder makes the iterator throw.
std::vector<std::string> names_with_prefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test.
        if (name.rfind(prefix, 0) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

// The paths of the files in dir.
std::set<std::string> files_in(const std::string& dir) {
    // A set, so that comparing with the expected files does not depend on directory order.
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        out.insert(e.path().string());
    }
    return out;
}

class VPNCfgMgrTest : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, but TearDown still runs, so it may rely on
    // nothing that is set below.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the directory must be root-owned";
        }
        secure = tmp.file("lib/ksvc");
        sweep = tmp.file("oldtmp");
        // Only the sweep folder is made here. The secure one, and its parent, stay absent so that
        // a test can watch initialize create them or can prepare something else at that path.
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

// Checks a generated name: the folder, the prefix, then exactly 8 characters from lower-case
// letters, digits and underscore. The character scan starts behind the prefix, which may hold
// others. A failed ASSERT leaves only this helper; the calling test goes on.
void expect_fresh_name(const std::string& file, const std::string& prefix, const std::string& dir) {
    EXPECT_EQ(fs::path(file).parent_path().string(), dir);
    const auto name = fs::path(file).filename().string();
    ASSERT_EQ(name.size(), prefix.size() + 8) << name;
    EXPECT_EQ(name.rfind(prefix, 0), 0u);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", prefix.size()),
              std::string::npos);
}

TEST_F(VPNCfgMgrTest, FirstUseCreatesRootOnlyDirAndEachConnectionItsOwnOwnerOnlyFiles) {
    mgr().initialize();
    ASSERT_TRUE(mgr().is_ready());
    EXPECT_EQ(mode_of(secure), 0700u);
    EXPECT_EQ(mgr().secure_dir(), secure);
    EXPECT_TRUE(fs::is_empty(secure));
    // Being ready does not mean having a connection: until the first set_ovpn_content both names
    // are empty.
    EXPECT_EQ(mgr().get_ovpn_cfg_file_names(),
              std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
    EXPECT_TRUE(captured_log().contains("Ovpn configuration manager initialization complete"));

    // The returned value identifies this connection and is what attach_process takes below.
    const auto first = mgr().set_ovpn_content("client\n", std::string("alice\nsecret\n"));
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    ASSERT_TRUE(ovpn && auth);
    expect_fresh_name(*ovpn, ksv::OVPN_TEMPLATE, secure);
    expect_fresh_name(*auth, ksv::AUTH_FILE_TEMPLATE, secure);
    for (const auto& f : {*ovpn, *auth}) {
        EXPECT_EQ(mode_of(f), 0600u);
    }
    EXPECT_EQ(read_file(*ovpn), "client\n");
    EXPECT_EQ(read_file(*auth), "alice\nsecret\n");

    // The next connection never reuses a name, and the first one's files,
    // whose OpenVPN runs, stay as they are.
    mgr().attach_process(4711, first);
    // The first connection's files survive this call only because a pid was attached to it; one
    // still without a process would be removed here.
    const auto second = mgr().set_ovpn_content("client\nverb 3\n", std::string("bob\npw\n"));
    EXPECT_NE(first, second);
    const auto [ovpn2, auth2] = mgr().get_ovpn_cfg_file_names();
    ASSERT_TRUE(ovpn2 && auth2);
    EXPECT_NE(*ovpn2, *ovpn);
    EXPECT_NE(*auth2, *auth);
    EXPECT_EQ(read_file(*ovpn), "client\n");
    EXPECT_EQ(read_file(*auth), "alice\nsecret\n");
    EXPECT_EQ(read_file(*auth2), "bob\npw\n");
    // Nothing but the two connections' files.
    EXPECT_EQ(files_in(secure), (std::set<std::string>{*ovpn, *auth, *ovpn2, *auth2}));
}

TEST_F(VPNCfgMgrTest, AnEndedOpenVPNRemovesOnlyItsOwnConnectionsFiles) {
    mgr().initialize();
    const auto first = mgr().set_ovpn_content("one\n", std::string("alice\nsecret\n"));
    const auto [ovpn1, auth1] = mgr().get_ovpn_cfg_file_names();
    // The pids are mere keys in this test: no process is started for them, and the manager is told
    // of each end through release_process.
    mgr().attach_process(1001, first);
    mgr().set_ovpn_content("two\n", std::string("bob\npw\n"));
    const auto [ovpn2, auth2] = mgr().get_ovpn_cfg_file_names();
    // Without an identifier the pid goes to the latest connection, here the second, as the release
    // of 1002 below confirms.
    mgr().attach_process(1002);

    // A pid that was never attached is reported as false and removes nothing.
    EXPECT_FALSE(mgr().release_process(999));
    EXPECT_TRUE(mgr().release_process(1001));
    EXPECT_FALSE(fs::exists(*ovpn1));
    EXPECT_FALSE(fs::exists(*auth1));
    EXPECT_EQ(read_file(*ovpn2), "two\n");
    EXPECT_EQ(read_file(*auth2), "bob\npw\n");
    // The end of an older connection must not clear the current names, which belong to the second
    // one.
    EXPECT_EQ(mgr().get_ovpn_cfg_file_names().first, ovpn2);
    EXPECT_TRUE(captured_log().contains("Cleared ovpn config/credential files after disconnect"));

    // A running connection's files survive cleanup_current_files; its end removes them.
    mgr().cleanup_current_files();
    EXPECT_EQ(read_file(*auth2), "bob\npw\n");
    EXPECT_TRUE(mgr().release_process(1002));
    EXPECT_TRUE(fs::is_empty(secure));
    // Each end is taken once: no connection belongs to either pid any more.
    EXPECT_FALSE(mgr().release_process(1001));
    EXPECT_FALSE(mgr().release_process(1002));
}

TEST_F(VPNCfgMgrTest, InitializeSweepsLeftoversWithoutFollowingLinksOrTouchingOthersFiles) {
    // The folder starts out with mode 0700, so what empties it is the ordinary sweep and not the
    // tightening of a writable folder.
    fs::create_directories(secure);
    ::chmod(secure.c_str(), 0700);
    write_file(secure + "/kjnsdfBSDFBold00001", "old profile");
    write_file(secure + "/sdfvSDFVGvold00001", "old creds");
    write_file(sweep + "/kjnsdfBSDFBtmp", "x");
    write_file(sweep + "/sdfvSDFVGvtmp", "y");
    write_file(sweep + "/unrelated", "keep");
    write_file(sweep + "/kjnsdfBSDFBforeign", "another user's");
    // Of the prefixed entries in the sweep folder, only regular files owned by root may go. This
    // one has another owner; the directory and the link made next are the other two exceptions.
    ASSERT_EQ(::chown((sweep + "/kjnsdfBSDFBforeign").c_str(), 1000, 1000), 0);
    fs::create_directory(sweep + "/sdfvSDFVGvdir");
    const std::string victim = tmp.file("victim");
    write_file(victim, "must stay");
    fs::create_symlink(victim, sweep + "/kjnsdfBSDFBlink");

    mgr().initialize();
    ASSERT_TRUE(mgr().is_ready());
    EXPECT_TRUE(fs::is_empty(secure));
    std::vector<std::string> left = names_with_prefix(sweep, ksv::OVPN_TEMPLATE);
    for (const auto& n : names_with_prefix(sweep, ksv::AUTH_FILE_TEMPLATE)) {
        left.push_back(n);
    }
    // Two listings in unspecified order were joined, so they are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"kjnsdfBSDFBforeign", "kjnsdfBSDFBlink", "sdfvSDFVGvdir"}));
    EXPECT_TRUE(fs::exists(sweep + "/unrelated"));
    EXPECT_EQ(read_file(victim), "must stay");
    EXPECT_EQ(read_file(sweep + "/kjnsdfBSDFBforeign"), "another user's");
}

TEST_F(VPNCfgMgrTest, SecondInitializeRemovesNothing) {
    mgr().initialize();
    mgr().set_ovpn_content("client\n", std::nullopt);
    const auto first = mgr().get_ovpn_cfg_file_names();
    // A repeated initialize must not sweep again, or it would delete the profile of the connection
    // just set up.
    mgr().initialize();
    EXPECT_EQ(mgr().get_ovpn_cfg_file_names(), first);
    EXPECT_TRUE(fs::exists(*first.first));
}

TEST_F(VPNCfgMgrTest, RootOwnedFolderThatOthersCouldWriteIsTightenedAndEmptied) {
    // Each mode has a write bit outside the owner's: 0775 & 022 is 020, 0777 & 022 is 022 and 0720
    // & 022 is 020.
    for (const unsigned mode : {0775u, 0777u, 0720u}) {
        // Setting the override again puts the singleton back to uninitialized. Otherwise
        // initialize would do nothing from the second round on and the new folder would keep its
        // mode.
        mgr().set_dir_override_for_tests(secure, sweep);
        captured_log().clear();
        fs::create_directories(secure);
        ::chmod(secure.c_str(), mode);
        // The name has neither of the manager's prefixes: whatever others could have put here has
        // to go, not just files that look like its own.
        write_file(secure + "/planted-prefix.sh", "#!/bin/sh\n");
        fs::create_directory(secure + "/sub");
        mgr().initialize();
        ASSERT_TRUE(mgr().is_ready()) << std::oct << mode;
        EXPECT_EQ(mode_of(secure), 0700u);
        EXPECT_FALSE(fs::exists(secure + "/planted-prefix.sh"));
        EXPECT_TRUE(captured_log().contains(
            fmt::format("SECURITY: secure config dir {} was group/other-writable (mode={:o}); "
                        "tightened to 700 and emptied",
                        secure, mode)))
            << captured_log().text();
        fs::remove_all(secure);
    }
}

struct BadDirCase {
    const char* name;
    // Prepares the path; returns the expected error text.
    std::function<std::string(const std::string& path, TempDir& tmp)> prepare;
    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // object's raw bytes.
    friend void PrintTo(const BadDirCase& c, std::ostream* os) { *os << c.name; }
};

// Inherits the root check and the folders of the plain fixture, so a case is prepared only once
// SetUp has set the paths.
class VPNCfgMgrBadDir : public VPNCfgMgrTest, public ::testing::WithParamInterface<BadDirCase> {};

TEST_P(VPNCfgMgrBadDir, IsRefusedWithItsReasonAndNothingIsWritten) {
    // Has to come before initialize, which judges whatever it finds at the path.
    const std::string expected = GetParam().prepare(secure, tmp);
    mgr().initialize();
    EXPECT_FALSE(mgr().is_ready());
    ASSERT_TRUE(mgr().get_secure_dir_error());
    EXPECT_EQ(*mgr().get_secure_dir_error(), expected);
    EXPECT_TRUE(captured_log().contains("SECURITY: refusing to initialize VPN config manager: " +
                                        expected));
    // On a refused manager this call logs and returns without throwing, so the caller learns of it
    // from the missing names.
    mgr().set_ovpn_content("client\n", std::string("user\npass\n"));
    EXPECT_TRUE(captured_log().contains("Attempted to set cfg file without initializing"));
    const auto names = mgr().get_ovpn_cfg_file_names();
    EXPECT_FALSE(names.first);
    EXPECT_FALSE(names.second);
    // Nothing with either prefix anywhere under the test folder.
    for (auto it = fs::recursive_directory_iterator(tmp.path());
         it != fs::recursive_directory_iterator(); ++it) {
        // The iterator does not descend through directory links, but the link case has its target
        // under the same test folder, so that is searched by its own path.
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
                       // The target would pass by itself, being root-owned and not writable by
                       // others, so the link is the only ground for refusal.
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
                       // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a
                       // function returning text cannot do.
                       EXPECT_EQ(::chown(p.c_str(), 1000, 1000), 0);
                       return "Secure config dir " + p + " is not root-owned (uid=1000)";
                   }},
        BadDirCase{"OwnedByUser1000AndWorldWritable",
                   [](const std::string& p, TempDir&) {
                       fs::create_directories(p);
                       EXPECT_EQ(::chown(p.c_str(), 1000, 1000), 0);
                       ::chmod(p.c_str(), 0777);
                       // Owner and mode are both unacceptable here. The owner decides, so the
                       // folder is refused rather than tightened and emptied.
                       return "Secure config dir " + p + " is not root-owned (uid=1000)";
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
    // A chmod that followed the link would have left 0700 on the target.
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(VPNCfgMgrTest, WithoutCredentialsNoCredentialFileIsMadeOrNamed) {
    mgr().initialize();
    mgr().set_ovpn_content("client\n", std::nullopt);
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    ASSERT_TRUE(ovpn);
    EXPECT_FALSE(auth);
    EXPECT_TRUE(names_with_prefix(secure, ksv::AUTH_FILE_TEMPLATE).empty());
}

TEST_F(VPNCfgMgrTest, CleanupRemovesAConnectionWhoseOpenVPNNeverStarted) {
    mgr().initialize();
    mgr().set_ovpn_content("client\n", std::string("u\np\n"));
    // The names are fetched before the cleanup, because afterwards the manager no longer gives
    // them.
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    mgr().cleanup_current_files();
    EXPECT_FALSE(fs::exists(*ovpn));
    EXPECT_FALSE(fs::exists(*auth));
    EXPECT_FALSE(mgr().get_ovpn_cfg_file_names().first);
    EXPECT_TRUE(captured_log().contains("Cleared ovpn config/credential files after disconnect"));
    // A connection that is replaced before its OpenVPN started goes as well.
    mgr().set_ovpn_content("a\n", std::string("u\np\n"));
    const auto unused = mgr().get_ovpn_cfg_file_names();
    // No pid was attached to the connection before, so replacing it removes both of its files,
    // even though the new one brings no credentials.
    mgr().set_ovpn_content("b\n", std::nullopt);
    EXPECT_FALSE(fs::exists(*unused.first));
    EXPECT_FALSE(fs::exists(*unused.second));
    // Only the new connection's profile is left.
    const auto current = mgr().get_ovpn_cfg_file_names();
    ASSERT_TRUE(current.first);
    EXPECT_EQ(files_in(secure), std::set<std::string>{*current.first});
}

TEST_F(VPNCfgMgrTest, RemovalNeverFollowsALinkSwappedIn) {
    mgr().initialize();
    mgr().set_ovpn_content("client\n", std::string("u\np\n"));
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    const std::string victim = tmp.file("victim");
    write_file(victim, "precious");
    fs::remove(*ovpn);
    fs::create_symlink(victim, *ovpn);
    mgr().cleanup_current_files();
    EXPECT_EQ(read_file(victim), "precious");
    // symlink_status looks at the link itself; a plain exists would follow it and answer for the
    // victim.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*ovpn)));
    EXPECT_FALSE(fs::exists(*auth));
}

TEST_F(VPNCfgMgrTest, FailedCredentialWriteLeavesNoProfileOnDisk) {
    mgr().initialize();
    // Writes beyond 4096 bytes fail (EFBIG) while the limit holds.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write beyond the limit returns
    // an error instead, which the manager can turn into an exception.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the old value can be set again afterwards. The 7-byte
    // profile fits below 4096 and the 8192 bytes of credentials do not, so the failure comes from
    // the credential file.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // EXPECT and not ASSERT, so that the limit and the signal handler are put back even when
    // nothing is thrown.
    EXPECT_THROW(mgr().set_ovpn_content("client\n", std::string(8192, 'p')), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(fs::is_empty(secure));
    EXPECT_FALSE(mgr().get_ovpn_cfg_file_names().first);
}

TEST_F(VPNCfgMgrTest, DestroyRemovesEveryConnectionsFilesAndNextUseStartsOver) {
    mgr().initialize();
    mgr().set_ovpn_content("one\n", std::string("u\np\n"));
    mgr().attach_process(1);
    mgr().set_ovpn_content("two\n", std::string("u\np\n"));
    // Takes the attached connection's files as well as the current one's, unlike
    // cleanup_current_files, which spares a connection with a pid.
    mgr().destroy();
    EXPECT_TRUE(fs::is_empty(secure));
    EXPECT_FALSE(mgr().is_ready());
    EXPECT_TRUE(captured_log().contains("Cleaned up ovpn cfg"));
    mgr().initialize();
    EXPECT_TRUE(mgr().is_ready());
}

TEST_F(VPNCfgMgrTest, UseBeforeInitializeDoesNothing) {
    // Both calls have to cope with a manager that has no folder yet, and neither may create one.
    mgr().cleanup_current_files();
    mgr().destroy();
    EXPECT_FALSE(fs::exists(secure));
    const auto names = mgr().get_ovpn_cfg_file_names();
    EXPECT_FALSE(names.first || names.second);
    EXPECT_TRUE(captured_log().contains("Attempted to get cfg file without initializing"));
}

TEST_F(VPNCfgMgrTest, OnWindowsFilesGoToTheTempFolderWithoutOwnershipCheck) {
    ksv::platform::ScopedSystemName windows(ksv::platform::kWindows);
    // Drops the fixture's override, which would otherwise decide the folder in place of the
    // Windows rule.
    mgr().set_dir_override_for_tests(std::nullopt);
    const std::string temp = tmp.file("systemp");
    fs::create_directories(temp);
    // The same owner gets a secure folder refused in the cases above; here it must not matter.
    ASSERT_EQ(::chown(temp.c_str(), 1000, 1000), 0);
    ksv::test::ScopedEnv tmpdir("TMPDIR", temp);
    mgr().initialize();
    ASSERT_TRUE(mgr().is_ready());
    // There is no secure folder in this mode, so a ready manager may still return none.
    EXPECT_FALSE(mgr().secure_dir());
    mgr().set_ovpn_content("client\n", std::string("u\np\n"));
    const auto [ovpn, auth] = mgr().get_ovpn_cfg_file_names();
    EXPECT_EQ(fs::path(*ovpn).parent_path().string(), temp);
    EXPECT_EQ(fs::path(*auth).parent_path().string(), temp);
    mgr().destroy();
}

}  // namespace
