// Working certificate files, the client-authentication file, the private
// folder of the desktop client, deletion routes and the editor launch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "exec/command_exec.h"
#include "exec/file_commands.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/service_fixture.h"
#include "settings/classes.h"
#include "settings/file_utils.h"
#include "settings/install_config.h"
#include "support/captured_log.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask drops
// the file type and keeps the permission, set-id and sticky bits. If the call fails, the zeroed
// struct gives 0, which matches none of the modes expected here.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        out.push_back(e.path().filename().string());
    }
    // directory_iterator promises no order, so the names are sorted to make them comparable with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

std::string cert_file(const std::string& name) {
    return test::test_cert_dir() + "/" + name;
}

// Every test: the test installation, a private runtime folder for the "ui"
// role, and its own system temporary folder.
class FileUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::captured_log();
        ::chmod(runtime_.path().c_str(), 0700);
        // Comes last because choosing the "ui" role already creates its folder. The runtime folder
        // has to be 0700 by then, since one that others may enter is passed over for a folder of
        // the process's own.
        AppRole::instance().set_role("ui");
    }
    // The role belongs to the process and not to the fixture, so it is set back; otherwise the
    // next test would start with file names inside this test's folder.
    void TearDown() override { AppRole::instance().set_role("server"); }

    std::string role_folder() const { return runtime_.path() + "/kestrova/"; }

    TempDir runtime_;
    TempDir tmp_;
    TempDir files_;
    // The environment guards are declared after the folders they name. Members are built in this
    // order and destroyed in reverse, so the variables are restored before the folders go.
    ScopedEnv conf_env_{INSTALL_CONF_ENV, test::test_install_conf()};
    ScopedEnv xdg_env_{"XDG_RUNTIME_DIR", runtime_.path()};
    ScopedEnv tmpdir_env_{"TMPDIR", tmp_.path()};
};

// ---- patterns ----------------------------------------------------------------------

TEST(TempfilePattern, FollowsThePrefixRule) {
    // The pattern is the example cut after the first occurrence of the prefix, plus "*". In the
    // fourth row the prefix appears twice, and the second one falls under the star. An example
    // without the prefix gets it appended, so "/tmp/other" itself is not matched.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/tmp/mvLOKecsEpkiab12cd", "/tmp/mvLOKecsEpki*"},
        {"/var/tmp/x/mvLOKecsEpkimvLOKecsEpki", "/var/tmp/x/mvLOKecsEpki*"},
        {"/tmp/other", "/tmp/othermvLOKecsEpki*"},
    };
    for (const auto& [example, expected] : cases) {
        EXPECT_EQ(get_all_tempfiles_with_pattern(example), expected) << example.value_or("<null>");
    }
}

TEST_F(FileUtilsTest, PatternsExpandToMatchingEntriesOnly) {
    for (const char* n :
         {"mvLOKecsEpkiA", "mvLOKecsEpkiB", "mvLOKecsEpki", "other", "xmvLOKecsEpki"}) {
        test::write_file(files_.file(n), "x");
    }
    // The star also matches nothing, which is why the bare prefix is in the result. The prefix
    // must start the name, so "xmvLOKecsEpki" is left out, and a pattern without a match vanishes
    // instead of being passed on as a literal name.
    const auto out = expand_delete_patterns(
        {files_.file("mvLOKecsEpki*"), files_.file("other"), files_.file("none*")});
    EXPECT_EQ(out,
              (std::vector<std::string>{files_.file("mvLOKecsEpki"), files_.file("mvLOKecsEpkiA"),
                                        files_.file("mvLOKecsEpkiB"), files_.file("other")}));
}

// ---- deletion routes ---------------------------------------------------------------

TEST_F(FileUtilsTest, LocalRouteDeletesExactNamesThroughAnArgumentVector) {
    // Each name would be split, expanded or executed if it went through a shell. They are deleted
    // only if every path reaches the child as one unchanged argument.
    const std::vector<std::string> odd = {"with blank",    "semi;colon", "$(touch pwned)",
                                          "quote'd \"x\"", "-rf",        "*star"};
    for (const auto& n : odd) {
        test::write_file(files_.file(n), "x");
    }
    test::write_file(files_.file("mvLOKecsEpki1"), "x");
    test::write_file(files_.file("keep me"), "x");
    std::vector<std::string> targets;
    for (const auto& n : odd) {
        targets.push_back(files_.file(n));
    }
    targets.push_back(files_.file("mvLOKecsEpki*"));

    // The false asks for a run in the foreground, so the folder can be examined right after the
    // call.
    const auto result = delete_file(targets, &LocalExecutor(), false);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(names_in(files_.path()), std::vector<std::string>{"keep me"});
    // The name "$(touch pwned)" would have created this file in the current folder had a shell
    // evaluated it.
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(FileUtilsTest, LocalRouteInTheBackgroundGivesTheChildsPid) {
    test::write_file(files_.file("a b"), "x");
    // Without the third argument the deletion runs in the background and the call returns at once
    // with the child's pid, so the file's disappearance has to be waited for.
    const auto pid = delete_file(files_.file("a b"), &LocalExecutor());
    ASSERT_TRUE(pid.has_value());
    // Greater than 1 excludes both the failure value -1 and the 1 that the foreground run above
    // returns.
    EXPECT_GT(*pid, 1);
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(files_.file("a b")); }));
}

TEST_F(FileUtilsTest, NothingLeftAfterPatternsStartsNoProcess) {
    const auto has_no_children = [] {
        siginfo_t info{};
        // Asks whether this process has any child, running or finished. WNOHANG keeps the call
        // from blocking, and WNOWAIT leaves a finished child to be collected by its owner, so the
        // probe changes nothing. ECHILD is the answer when there is none.
        return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
    };
    // Checked beforehand as well: a child left over from earlier in this process would make the
    // final check fail for the wrong reason.
    ASSERT_TRUE(has_no_children());
    test::captured_log().clear();
    // No target is left once the pattern has been expanded, which gives no value at all, unlike
    // the number returned when a deletion was run.
    EXPECT_EQ(delete_file(files_.file("mvLOKecsEpki*"), &LocalExecutor(), false), std::nullopt);
    EXPECT_FALSE(test::captured_log().contains("Local Exec"));
    // No child left behind either (a waited-for one shows in the log line).
    EXPECT_TRUE(has_no_children());
}

TEST_F(FileUtilsTest, WindowsRouteDeletesInProcess) {
    platform::ScopedSystemName windows(platform::kWindows);
    test::write_file(files_.file("a"), "x");
    test::write_file(files_.file("mvLOKecsEpkiZ"), "x");
    test::captured_log().clear();
    // The executor is passed but not used under this system name: the files are gone on return,
    // without waiting, and there is no pid or status to report. Patterns are still expanded.
    EXPECT_EQ(delete_file(std::vector<std::string>{files_.file("a"), files_.file("mvLOKecsEpki*")},
                          &LocalExecutor()),
              std::nullopt);
    EXPECT_TRUE(names_in(files_.path()).empty());
    EXPECT_FALSE(test::captured_log().contains("Local Exec"));
}

// Stands for an executor that is neither the local one nor absent. It deletes nothing and records
// each request, and its result of 7 can be recognised when delete_file() passes it back.
class RecordingExec : public BaseCommandExec {
  public:
    std::optional<int> perform(const std::string& operation, const nlohmann::json& args,
                               bool threaded, std::source_location) override {
        calls.push_back({operation, args, threaded});
        return 7;
    }
    struct Call {
        std::string operation;
        nlohmann::json args;
        bool threaded;
    };
    std::vector<Call> calls;
    // Every task a "delete", threaded as asked; the paths they name, in any order.
    std::multiset<std::string> deleted(bool threaded) const {
        // A multiset ignores the order of the tasks but still counts duplicates, so a path sent
        // twice would be noticed.
        std::multiset<std::string> paths;
        for (const auto& c : calls) {
            EXPECT_EQ(c.operation, "delete");
            EXPECT_EQ(c.threaded, threaded) << c.args.dump();
            EXPECT_TRUE(c.args.is_array() && c.args.size() == 1 && c.args[0].is_string())
                << c.args.dump();
            // Stores the whole argument array as JSON text, such as ["claca.crt"], the same form
            // that the args helper in the test below produces.
            paths.insert(c.args.dump());
        }
        return paths;
    }
};

TEST_F(FileUtilsTest, OtherExecutorGetsOneDeleteTaskPerPath) {
    const auto args = [](const std::string& path) { return nlohmann::json::array({path}).dump(); };
    RecordingExec exec;
    EXPECT_EQ(delete_file(std::vector<std::string>{"bgserver.crt", "claca.crt"}, &exec, false), 7);
    EXPECT_EQ(exec.deleted(false),
              (std::multiset<std::string>{args("bgserver.crt"), args("claca.crt")}));

    // The calls so far were made in the foreground and would fail the threaded check that follows.
    exec.calls.clear();
    // Without further arguments this asks for background tasks, one for the certificate and one
    // for the key of the current role.
    delete_server_cert_files(&exec);
    EXPECT_EQ(exec.deleted(true),
              (std::multiset<std::string>{args(AppRole::instance().CRT_FILE_NAME()),
                                          args(AppRole::instance().KEY_FILE_NAME())}));
}

TEST_F(FileUtilsTest, NoExecutorAsksTheServiceAndPassesItsFailureOn) {
    // A port where nothing listens: the service's answer is -1. The port is
    // held (bound, never listening) until the request has failed.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname() then
    // tells which. Connecting to a TCP port that is bound but not listening is refused, and
    // holding the socket open keeps other programs from taking the port in between.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    CommandExecutor().set_service_port(ntohs(addr.sin_port));
    test::captured_log().clear();
    EXPECT_EQ(delete_file("claca.crt", nullptr, false), -1);
    // The executor is shared by the whole process, so the port is cleared for the tests that
    // follow.
    CommandExecutor().set_service_port(std::nullopt);
    ::close(probe);
    EXPECT_TRUE(test::captured_log().contains("RP Exec"));
    EXPECT_TRUE(test::captured_log().contains("Trying to delete file claca.crt"));
}

TEST_F(FileUtilsTest, InProcessDeletionLogsEachOutcome) {
    test::captured_log().clear();
    // A missing file is an outcome to log and not an error to throw; the same goes for the
    // directory below.
    _delete_file(files_.file("missing"));
    EXPECT_TRUE(test::captured_log().contains(files_.file("missing") + " no file name is found"));

    test::write_file(files_.file("there"), "x");
    _delete_file(files_.file("there"));
    EXPECT_FALSE(fs::exists(files_.file("there")));
    EXPECT_TRUE(test::captured_log().contains("deleted " + files_.file("there")));

    fs::create_directory(files_.file("folder"));
    _delete_file(files_.file("folder"));
    // EISDIR is what Linux reports for unlink() on a directory. The log line carries the errno
    // value, so the constant is used here and not its number.
    EXPECT_TRUE(test::captured_log().contains("error " + std::to_string(EISDIR)));
}

// ---- the private folder of the "ui" role -------------------------------------------------

TEST_F(FileUtilsTest, PrivateFolderIsCreatedOwnerOnlyAndLooseModeTightened) {
    const std::string made = files_.file("made");
    ensure_private_folder(made);
    EXPECT_EQ(mode_of(made), 0700u);
    const std::string loose = files_.file("loose");
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0777);
    // An existing folder of our own is accepted and narrowed from 0777 to 0700 instead of being
    // refused. The mode was set with chmod because the one given at creation is subject to the
    // umask.
    ensure_private_folder(loose);
    EXPECT_EQ(mode_of(loose), 0700u);
}

TEST_F(FileUtilsTest, PrivateFolderRefusesALinkAndAFile) {
    fs::create_directory(files_.file("target"));
    ::chmod(files_.file("target").c_str(), 0755);
    // The link leads to a real folder of the same owner, so it can be refused only for being a
    // link. Its target is 0755 so that a chmod passing through the link would show as 0700.
    fs::create_directory_symlink(files_.file("target"), files_.file("link"));
    test::write_file(files_.file("plain"), "x");
    for (const char* name : {"link", "plain"}) {
        EXPECT_THROW(ensure_private_folder(files_.file(name)), std::runtime_error) << name;
    }
    // The link's target is left as it was.
    EXPECT_EQ(mode_of(files_.file("target")), 0755u);
}

// The roles' folders, one row per platform and role.
TEST_F(FileUtilsTest, RoleFoldersPerPlatform) {
    const std::string home = files_.file("home");
    ScopedEnv home_env("HOME", home);
    // Used by the Windows row alone; HOME above serves the Darwin "ui" row, and the runtime folder
    // of the fixture serves the other "ui" rows.
    ScopedEnv temp("TEMP", "C:\\Temp");
    struct Case {
        const char* system;
        const char* role;
        std::optional<std::string> folder;
    };
    // The service's own files never lie in the shared /tmp.
    const std::vector<Case> cases = {
        {"Linux", "server", "/run/kestrova-vpn/"},
        {"Linux", "ui", role_folder()},
        {"FreeBSD", "server", "/var/run/kestrova-vpn/"},
        {"FreeBSD", "ui", role_folder()},
        {"Darwin", "server", "/var/run/kestrova-vpn/"},
        {"Darwin", "ui", home + "/Library/Kestrova/"},
        {"Windows", "ui", "C:\\Temp\\"},
    };
    for (const auto& c : cases) {
        platform::ScopedSystemName system(c.system);
        // Every expected folder ends in the separator of its platform, because file names are
        // appended to it directly, as in the check of BACK_CA_FILE_NAME() below.
        EXPECT_EQ(get_tmp_folder(c.role), c.folder) << c.system << " " << c.role;
    }
    // Without a role: the service's.
    EXPECT_EQ(get_tmp_folder(), "/run/kestrova-vpn/");
    EXPECT_EQ(AppRole::instance().BACK_CA_FILE_NAME(), role_folder() + "ksvbgca.crt");
    EXPECT_EQ(mode_of(runtime_.path() + "/kestrova"), 0700u);
    // No home folder on macOS: no folder for the client.
    platform::ScopedSystemName mac(platform::kDarwin);
    ScopedEnv no_home("HOME", std::nullopt);
    // There is no fallback to a shared folder in this case: the caller gets no value and has to
    // cope with it.
    EXPECT_FALSE(get_tmp_folder("ui").has_value());
}

// A runtime folder that others may enter (or that is not ours), or none at
// all, is not used: the process makes a folder of its own under a name
// nobody could know before, and keeps it (on every Unix).
TEST_F(FileUtilsTest, WithoutAPrivateRuntimeFolderTheClientMakesAFolderOfItsOwn) {
    // The part of the name that can be foreseen: the temporary folder and the effective user id.
    // The random part follows the last dash.
    const std::string prefix = tmp_.path() + "/kestrova-" + std::to_string(::geteuid()) + "-";
    std::optional<std::string> first;
    for (const bool runtime_folder : {true, false}) {
        // Held in an optional so that the variable is unset in the second pass only; leaving the
        // pass destroys the guard and restores it.
        std::optional<ScopedEnv> no_runtime;
        if (runtime_folder) {
            ::chmod(runtime_.path().c_str(), 0755);
        } else {
            no_runtime.emplace("XDG_RUNTIME_DIR", std::nullopt);
        }
        const auto own = get_tmp_folder("ui");
        ASSERT_TRUE(own) << runtime_folder;
        EXPECT_EQ(own->rfind(prefix, 0), 0u) << *own;
        EXPECT_EQ(own->size(), prefix.size() + 7);  // six random characters and "/"
        // The trailing "/" is cut off, because lstat() on a path that ends in a slash would follow
        // a link in the last place.
        EXPECT_EQ(mode_of(own->substr(0, own->size() - 1)), 0700u);
        EXPECT_EQ(made_private_folder(), own->substr(0, own->size() - 1));
        {
            platform::ScopedSystemName bsd("FreeBSD");
            EXPECT_EQ(get_tmp_folder("ui"), own);
        }
        if (first) {
            // The first pass has a runtime folder that is too open and the second has none, yet
            // both must lead to one folder: it is made once and then reused.
            EXPECT_EQ(own, first);
        }
        first = own;
        ::chmod(runtime_.path().c_str(), 0700);
    }
}

TEST_F(FileUtilsTest, SettingUiRoleRefusesAPlantedLinkAndKeepsTheRole) {
    // Starts from the other role so that a role left unchanged can be told from one that was
    // switched before the error.
    AppRole::instance().set_role("server");
    // SetUp has already created the real folder by choosing "ui", and it must make way for the
    // link.
    fs::remove_all(runtime_.path() + "/kestrova");
    fs::create_directory(files_.file("elsewhere"));
    fs::create_directory_symlink(files_.file("elsewhere"), runtime_.path() + "/kestrova");
    EXPECT_THROW(AppRole::instance().set_role("ui"), std::runtime_error);
    EXPECT_EQ(AppRole::instance().role(), "server");
    // The file names must still be the service's too: a refused role change leaves neither the
    // role nor its paths half switched.
    EXPECT_EQ(AppRole::instance().CRT_FILE_NAME(), "/run/kestrova-vpn/ksvserver.crt");
    fs::remove(runtime_.path() + "/kestrova");
}

// Cases that make files of another owner: root only (label root).
class FileUtilsAsRoot : public FileUtilsTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            // The skip returns before the base SetUp, so no "ui" role is set and the test body
            // does not run. GoogleTest still calls TearDown, which merely sets the "server" role
            // again.
            GTEST_SKIP() << "a folder of another owner needs root to make";
        }
        FileUtilsTest::SetUp();
    }
};

TEST_F(FileUtilsAsRoot, PrivateFolderRefusesAForeignOwner) {
    fs::create_directory(files_.file("foreign"));
    ASSERT_EQ(::chown(files_.file("foreign").c_str(), 65534, 65534), 0);
    ::chmod(files_.file("foreign").c_str(), 0700);
    // The mode is already the required 0700 and root could enter the folder anyway, so the owner
    // is the one thing left to refuse.
    EXPECT_THROW(ensure_private_folder(files_.file("foreign")), std::runtime_error);
}

TEST_F(FileUtilsAsRoot, WithoutRuntimeFolderASquattedNameCannotStopTheClient) {
    // With no runtime folder, the client has to make its own below TMPDIR, where other users can
    // create names too.
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    // Another user made the old fixed name first.
    const std::string uid = std::to_string(::geteuid());
    const std::string squat = tmp_.path() + "/kestrova-" + uid;
    fs::create_directory(squat);
    ASSERT_EQ(::chown(squat.c_str(), 65534, 65534), 0);
    ::chmod(squat.c_str(), 0777);
    // Chosen again because SetUp took the role while the runtime folder was still set; this call
    // works the folder out anew.
    AppRole::instance().set_role("ui");
    const std::string folder = AppRole::instance().tmp_folder();
    // The squatted name has no final dash, so this prefix also shows that the taken folder was not
    // used.
    EXPECT_EQ(folder.rfind(tmp_.path() + "/kestrova-" + uid + "-", 0), 0u) << folder;
    create_client_auth_files();
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"ksvbgca.crt"});

    // The folder vanishes (a cleaner) and another user takes its name: the
    // next files go to a new folder of this process, never into the taken one.
    const std::string taken = folder.substr(0, folder.size() - 1);
    fs::remove_all(taken);
    fs::create_directory(taken);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    ::chmod(taken.c_str(), 0777);
    // Nothing tells the role that its folder was taken over. Creating the files has to notice the
    // changed owner by itself and move on to a new folder, which tmp_folder() reports from then
    // on.
    create_server_cert_files();
    const std::string moved = AppRole::instance().tmp_folder();
    EXPECT_NE(moved, folder);
    EXPECT_EQ(moved.rfind(tmp_.path() + "/kestrova-" + uid + "-", 0), 0u) << moved;
    EXPECT_EQ(mode_of(moved.substr(0, moved.size() - 1)), 0700u);
    EXPECT_TRUE(fs::exists(moved + "ksvserver.key"));
    EXPECT_TRUE(fs::is_empty(taken));
    EXPECT_TRUE(fs::is_empty(squat));
    delete_server_cert_files(&LocalExecutor(), 0);
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(moved + "ksvserver.key"); }));
}

// ---- certificate working files ------------------------------------------------------

TEST_F(FileUtilsTest, LegacyListenerFilesHoldChainAndKeyAndNeverFollowALink) {
    const std::string crt = AppRole::instance().CRT_FILE_NAME();
    const std::string key = AppRole::instance().KEY_FILE_NAME();
    // A link planted at the key's name must not lead the key elsewhere.
    test::write_file(files_.file("victim"), "precious");
    // Planted after the role is set, because the link has to lie inside the role's folder, at the
    // very name the key will get.
    fs::create_symlink(files_.file("victim"), key);

    create_server_cert_files();
    // The listener's own certificate comes first and its issuer after it, the order in which TLS
    // libraries such as OpenSSL expect a chain file.
    EXPECT_EQ(test::read_file(crt), test::read_file(cert_file("legacy.crt")) +
                                        test::read_file(cert_file("legacy-ca.crt")));
    EXPECT_EQ(test::read_file(key), test::read_file(cert_file("legacy.key")));
    // The link must have been replaced by a regular file. Writing through it would have passed the
    // content check above and overwritten the victim.
    EXPECT_FALSE(fs::is_symlink(key));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(test::read_file(files_.file("victim")), "precious");

    delete_server_cert_files(&LocalExecutor());
    // The deletion runs in the background, and both files have to go before the test ends.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(crt) && !fs::exists(key); }));
}

TEST_F(FileUtilsTest, ClientAuthFileIsNewOwnerOnlyKeyFirstThenChain) {
    // Every call makes another file, so one attempt may delete its file without taking it from
    // another.
    const std::string a = create_client_auth_files();
    const std::string b = create_client_auth_files();
    EXPECT_NE(a, b);
    for (const auto& f : {a, b}) {
        EXPECT_EQ(fs::path(f).parent_path(), fs::path(tmp_.path()));
        // The fixed start of the name is what the clean-up pattern is built from; a file named
        // differently would be left behind.
        EXPECT_EQ(fs::path(f).filename().string().rfind(TEMPFILE_TEMPLATE, 0), 0u) << f;
        EXPECT_EQ(mode_of(f), 0600u);
        // One file carries everything in this order: the private key, the client's certificate,
        // then the certificate of its issuer.
        EXPECT_EQ(test::read_file(f), test::read_file(cert_file("client.key")) +
                                          test::read_file(cert_file("client.crt")) +
                                          test::read_file(cert_file("client-ca.crt")));
    }
    // A side effect of the same call: the certificate used to check the service is written to the
    // role's folder, not to the temporary one.
    EXPECT_EQ(test::read_file(AppRole::instance().BACK_CA_FILE_NAME()),
              test::read_file(cert_file("service-ca.crt")));
    // The leftovers pattern of the current file finds both.
    delete_file(*get_all_tempfiles_with_pattern(a), &LocalExecutor(), false);
    EXPECT_TRUE(names_in(tmp_.path()).empty());
}

TEST_F(FileUtilsTest, ConcurrentClientAuthFilesAreDistinctAndCaFileStaysWhole) {
    // Sized in advance: each thread writes its own element and the vector does not grow, so no
    // lock is needed.
    std::vector<std::string> made(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < made.size(); ++i) {
        threads.emplace_back([&, i] { made[i] = create_client_auth_files(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
    // All eight threads write this one path. A reader must find a complete certificate whichever
    // of them finished last.
    EXPECT_EQ(test::read_file(AppRole::instance().BACK_CA_FILE_NAME()),
              test::read_file(cert_file("service-ca.crt")));
    // No half-written stand-ins are left beside it.
    EXPECT_EQ(names_in(role_folder()), std::vector<std::string>{"ksvbgca.crt"});
}

// In the client's role the names alone (its current folder); the service's
// own are in its folder (ServiceFilesInTheServicesFolder below).
TEST_F(FileUtilsTest, ServiceFilesInCurrentFolderWithKeyOwnerOnly) {
    // The current folder belongs to the whole process, so it is remembered here and put back at
    // the end of the test.
    const fs::path before = fs::current_path();
    fs::current_path(files_.path());
    create_back_server_cert_files();
    EXPECT_EQ(test::read_file("bgserver.crt"), test::read_file(cert_file("service.crt")) +
                                                   test::read_file(cert_file("service-ca.crt")));
    EXPECT_EQ(test::read_file("bgserver.key"), test::read_file(cert_file("service.key")));
    EXPECT_EQ(test::read_file("claca.crt"), test::read_file(cert_file("client-ca.crt")));
    EXPECT_EQ(mode_of("bgserver.key"), 0600u);
    delete_back_server_cert_files(&LocalExecutor());
    EXPECT_TRUE(test::wait_until([&] { return names_in(files_.path()).empty(); }));
    fs::current_path(before);
}

TEST_F(FileUtilsTest, ServiceFilesInTheServicesFolder) {
    // The service's sandbox keeps its current folder (the installation's)
    // read-only: its TLS working files go into its own root-only folder.
    const std::string run = files_.file("run");
    // Takes the place of /run/kestrova-vpn for the "server" role, so the files can be checked in a
    // folder of the test's own. It is not created here; making it is left to the code under test.
    set_service_work_folder_override(run);
    AppRole::instance().set_role("server");
    const fs::path before = fs::current_path();
    // The current folder is a different one from the work folder, so a file written under its bare
    // name would be caught by the check on bgserver.key below.
    fs::current_path(files_.path());
    create_back_server_cert_files();
    EXPECT_EQ(back_server_file(BACK_KEY_FILE_NAME), run + "/bgserver.key");
    EXPECT_EQ(test::read_file(run + "/bgserver.key"), test::read_file(cert_file("service.key")));
    EXPECT_EQ(mode_of(run + "/bgserver.key"), 0600u);
    EXPECT_TRUE(fs::exists(run + "/claca.crt"));
    EXPECT_FALSE(fs::exists("bgserver.key"));
    delete_back_server_cert_files(&LocalExecutor());
    EXPECT_TRUE(test::wait_until([&] { return names_in(run).empty(); }));
    fs::current_path(before);
    // The override outlives the test unless it is cleared, and would redirect the service's files
    // in later tests.
    set_service_work_folder_override(std::nullopt);
    AppRole::instance().set_role("ui");
}

TEST_F(FileUtilsTest, MissingInstallationLeavesNoFileBehind) {
    ScopedEnv conf(INSTALL_CONF_ENV, files_.file("absent.conf"));
    EXPECT_THROW(create_client_auth_files(), std::runtime_error);
    EXPECT_THROW(create_server_cert_files(), std::runtime_error);
    EXPECT_TRUE(names_in(tmp_.path()).empty());
    // Without settings the host name falls back to its default, while creating certificate files
    // is an error, because there is nothing to copy from.
    EXPECT_EQ(loopback_alias_host(), DEFAULT_LOOPBACK_ALIAS_HOST);

    // A settings file that lacks the client key names the setting.
    test::write_file(files_.file("partial.conf"), "service_ca=" + cert_file("service-ca.crt"));
    // Covers the same variable as the guard above. The two are undone in reverse order, so the
    // outer value returns first and the fixture's value after it.
    ScopedEnv partial(INSTALL_CONF_ENV, files_.file("partial.conf"));
    try {
        create_client_auth_files();
        // Reached only if nothing was thrown. The plain try block stands in for EXPECT_THROW
        // because the message has to be examined as well.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("client_auth_key"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(names_in(tmp_.path()).empty());
}

// ---- installation settings ----------------------------------------------------------

TEST(InstallConfig, ParsesKeysCommentsAndRelativePaths) {
    // A relative path is joined to the base folder given as the second argument: certs/ca.crt
    // becomes /etc/kestrova-vpn/certs/ca.crt, while /abs/key stays as it is. Blanks around key and
    // value are dropped, and an unknown key is skipped.
    const auto cfg = parse_install_config(
        "# comment\n\n  service_ca = certs/ca.crt \nclient_auth_key=/abs/key\n"
        "loopback_alias_host=vpn-alias.example\nunknown=1\ninstall_dir=/opt/k\n",
        "/etc/kestrova-vpn");
    EXPECT_EQ(cfg.service.ca, "/etc/kestrova-vpn/certs/ca.crt");
    EXPECT_EQ(cfg.client_auth.key, "/abs/key");
    EXPECT_EQ(cfg.loopback_alias_host, "vpn-alias.example");
    EXPECT_EQ(cfg.install_dir, "/opt/k");
    EXPECT_TRUE(cfg.legacy.cert.empty());
    // A line without "=" stops the parsing, unlike an unknown key, which is passed over.
    EXPECT_THROW(parse_install_config("no equals sign\n", "/"), std::runtime_error);
    EXPECT_EQ(parse_install_config("", "/").loopback_alias_host, "localhost");
}

TEST(InstallConfig, RememberPasswordsIsAllowedUnlessTheAdministratorSaysNo) {
    EXPECT_TRUE(parse_install_config("", "/").remember_passwords);
    EXPECT_FALSE(parse_install_config("remember_passwords = no\n", "/").remember_passwords);
    EXPECT_FALSE(parse_install_config("remember_passwords=false\n", "/").remember_passwords);
    EXPECT_TRUE(parse_install_config("remember_passwords=yes\n", "/").remember_passwords);
    // An unclear answer is an error and is not read as the permissive default, so a misspelt "no"
    // cannot quietly allow storage.
    EXPECT_THROW(parse_install_config("remember_passwords=maybe\n", "/"), std::runtime_error);
    TempDir dir;
    // No settings file (a development tree): allowed.
    set_install_config_override(dir.file("none.conf"));
    EXPECT_TRUE(password_storage_allowed());
    test::write_file(dir.file("install.conf"), "install_dir=/opt/k\nremember_passwords=no\n");
    set_install_config_override(dir.file("install.conf"));
    EXPECT_FALSE(password_storage_allowed());
    // A file that does not parse never grants it.
    test::write_file(dir.file("install.conf"), "remember_passwords\n");
    // The file exists but has a line without "=". That counts as a refusal, whereas a file that
    // does not exist allows storage.
    EXPECT_FALSE(password_storage_allowed());
    set_install_config_override(std::nullopt);
}

TEST(InstallConfig, TheServiceLogFolderItNamesIsTheOneBothProgramsUse) {
    // Named (relative to the file's folder here): OpenVPN's log lies there.
    TempDir dir;
    test::write_file(dir.file("install.conf"), "service_log_dir=dev/log\n");
    set_install_config_override(dir.file("install.conf"));
    // The relative folder is resolved against the place of the settings file. The call also puts
    // the folder into effect, which is why both log names below it change.
    EXPECT_EQ(apply_install_log_folder(), dir.path() + "/dev/log");
    EXPECT_EQ(get_openvpn_log_name(), dir.path() + "/dev/log/ksvopenvpn.log");
    EXPECT_EQ(get_server_log_name(), dir.path() + "/dev/log/server.log");
    // Clears the folder applied above, so that the cases below start from the platform's own.
    set_service_log_folder_override(std::nullopt);

    // Not named, or no readable settings: the platform's folder.
    for (const std::string text : {"client_group=x\n", "service_log_dir=\n"}) {
        test::write_file(dir.file("install.conf"), text);
        EXPECT_EQ(apply_install_log_folder(), "");
        EXPECT_EQ(get_openvpn_log_name(), "/var/log/KestrovaVPNS/ksvopenvpn.log") << text;
    }
    // Settings that cannot be read do not stop the program here: the call does not throw, and the
    // default log folder stays in force.
    set_install_config_override(dir.file("missing.conf"));
    EXPECT_EQ(apply_install_log_folder(), "");
    EXPECT_EQ(get_openvpn_log_name(), "/var/log/KestrovaVPNS/ksvopenvpn.log");
    set_install_config_override(std::nullopt);
}

TEST(InstallConfig, EnvironmentAndOverrideChooseTheFile) {
    {
        ScopedEnv unset(INSTALL_CONF_ENV, std::nullopt);
        EXPECT_EQ(install_config_path(), DEFAULT_INSTALL_CONF);
    }
    ScopedEnv env(INSTALL_CONF_ENV, "/x/install.conf");
    EXPECT_EQ(install_config_path(), "/x/install.conf");
    // The override wins over the environment variable, which in turn wins over the built-in path.
    // Clearing the override brings the variable's value back.
    set_install_config_override("/y/install.conf");
    EXPECT_EQ(install_config_path(), "/y/install.conf");
    set_install_config_override(std::nullopt);
    EXPECT_EQ(install_config_path(), "/x/install.conf");
}

// ---- the editor ---------------------------------------------------------------------

TEST_F(FileUtilsTest, EditorGetsTheNameAsOneArgument) {
    TempDir bin;
    const std::string record = files_.file("args");
    for (const char* editor : {"gedit", "open"}) {
        test::write_file(
            bin.file(editor),
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\n");
        ::chmod(bin.file(editor).c_str(), 0755);
    }
    // The folder with the scripts comes first in the search path, so they are found before any
    // real program of the same name.
    ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    // Contains blanks, a semicolon and a command substitution, all of which a shell would act on.
    const std::string name = files_.file("my log; $(rm -rf x).txt");

    // The editor is started without waiting for it to end, and the result is its pid. The script
    // may not have run yet, so its record is polled for.
    EXPECT_GT(open_file_gui(name), 1);
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(record) == name + "\n"; }))
        << test::read_file(record);

    // Removed so that the second half is judged by what the macOS command writes and not by the
    // record of the first.
    fs::remove(record);
    platform::ScopedSystemName mac(platform::kDarwin);
    EXPECT_GT(open_file_gui(name), 1);
    EXPECT_TRUE(test::wait_until(
        [&] { return test::read_file(record) == "-a\nTextEdit\n" + name + "\n"; }));
}

TEST_F(FileUtilsTest, MissingEditorGivesMinusOne) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path());
    // The search path holds a single empty folder, so nothing can be started. The caller learns
    // this from the return value, where a started editor would give its pid.
    EXPECT_EQ(open_file_gui(files_.file("x.log")), -1);
}

}  // namespace
}  // namespace ksv
