#include "service/base_tasks.h"

#include "exec/shell_words.h"
#include "exec/win_network_settings.h"
#include "log/log.h"
#include "platform/platform.h"
#include "service/proc_list.h"
#include "service/vpn_cfg_mgr.h"
#include "settings/classes.h"
#include "support/captured_log.h"
#include "support/test_support.h"

#include <errno.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ksv::CommandDesc;
using ksv::Tasks;
using ksv::platform::ScopedSystemName;
using ksv::test::captured_log;
using nlohmann::json;

namespace {

// Gives a refusal a text of its own, so one table can hold both commands and refusals.
std::string text_of(const std::optional<CommandDesc>& d) {
    if (!d) {
        return "<none>";
    }
    return d->command_text();
}

// Starts with a space because it is appended directly to each platform's options; on a system
// without options it is the whole text.
const char* const kTag = " --setenv IV_GUI_VER \"KSVC-3.0.2\" --push-peer-info";

TEST(TaskTable, HoldsExactlyTheEightTasks) {
    Tasks t;
    std::vector<std::string> names;
    for (const auto& [name, fn] : t.task_dict) {
        names.push_back(name);
        EXPECT_TRUE(fn) << name;
    }
    // Compared in the table's own iteration order, so a task that is added, dropped or renamed
    // shows up here.
    EXPECT_EQ(names, (std::vector<std::string>{"connect_openvpn", "delete", "disconnect_openvpn",
                                               "flush_dns", "force_killall_openvpn", "init_openvpn",
                                               "killall_openvpn", "symlink"}));
}

TEST(ShellQuote, FollowsThePosixSingleQuoteRule) {
    // out is what shell_quote gives and ascii_out what shell_quote_ascii gives. They differ only
    // for letters outside ASCII: the first leaves them bare, the second quotes the word.
    struct Case {
        std::string in, out, ascii_out;
    };
    // A single quote cannot stand inside single quotes. In "it's" the quoting closes after "it",
    // adds the quote in double quotes and opens again for "s".
    for (const auto& c : std::vector<Case>{
             {"", "''", "''"},
             {"ksvserver.crt", "ksvserver.crt", "ksvserver.crt"},
             {"a b", "'a b'", "'a b'"},
             {"it's", "'it'\"'\"'s'", "'it'\"'\"'s'"},
             {"@%+=:,./-_x9", "@%+=:,./-_x9", "@%+=:,./-_x9"},
             {"$(reboot)", "'$(reboot)'", "'$(reboot)'"},
             {"a;b`c`", "'a;b`c`'", "'a;b`c`'"},
             {"a\nb", "'a\nb'", "'a\nb'"},
             {"caf\xc3\xa9", "caf\xc3\xa9", "'caf\xc3\xa9'"},  // é is a letter
             {"\xd0\xbf\xd1\x80\xd0\xb8", "\xd0\xbf\xd1\x80\xd0\xb8", "'\xd0\xbf\xd1\x80\xd0\xb8'"},
             {"a\xc2\xa0"
              "b",
              "'a\xc2\xa0"
              "b'",
              "'a\xc2\xa0"
              "b'"},                                 // no-break space
             {"bad\xff", "'bad\xff'", "'bad\xff'"},  // not UTF-8
             // Overlong forms of safe characters ("A", "/"), a surrogate and a
             // value above U+10FFFF are no characters at all.
             {"\xc1\x81", "'\xc1\x81'", "'\xc1\x81'"},
             {"a\xe0\x80\xaf"
              "b",
              "'a\xe0\x80\xaf"
              "b'",
              "'a\xe0\x80\xaf"
              "b'"},
             {"\xed\xa0\x80", "'\xed\xa0\x80'", "'\xed\xa0\x80'"},
             {"\xf4\x90\x80\x80", "'\xf4\x90\x80\x80'", "'\xf4\x90\x80\x80'"},
             {"/Library/Application Support/Kestrova VPN Client/private",
              "'/Library/Application Support/Kestrova VPN Client/private'",
              "'/Library/Application Support/Kestrova VPN Client/private'"},
         }) {
        EXPECT_EQ(ksv::shell_quote(c.in), c.out) << c.in;
        EXPECT_EQ(ksv::shell_quote_ascii(c.in), c.ascii_out) << c.in;
        // What the shell reads back is the original word.
        EXPECT_EQ(ksv::split_shell_words(ksv::shell_quote(c.in)), std::vector<std::string>{c.in})
            << c.in;
    }
}

TEST(SplitShellWords, SplitsWithoutExpansion) {
    using V = std::vector<std::string>;
    struct Case {
        std::string in;
        V out;
    };
    // Quoted and bare pieces that touch form one word, so 'a b'c"d e" gives "a bcd e". A backslash
    // is plain text in single quotes; in double quotes it escapes a quote or a backslash, but
    // stays in front of d.
    for (const auto& c : std::vector<Case>{
             {"", {}},
             {"  a  b\tc\n", {"a", "b", "c"}},
             {"--up scripts/up.sh\\ -9\\ -d", {"--up", "scripts/up.sh -9 -d"}},
             {"\"KSVC-3.0.2 FIPS 140-3\"", {"KSVC-3.0.2 FIPS 140-3"}},
             {"'a b'c\"d e\"", {"a bcd e"}},
             {"'' x", {"", "x"}},
             {"$HOME `id` $(id) *", {"$HOME", "`id`", "$(id)", "*"}},
             {"'a\\b'", {"a\\b"}},
             {"\"a\\\"b\\\\c\\d\"", {"a\"b\\c\\d"}},
         }) {
        EXPECT_EQ(ksv::split_shell_words(c.in), c.out) << c.in;
    }
    // An open quote or a lone backslash at the end throws, instead of giving the words read so
    // far.
    for (const std::string bad : {"'open", "\"open", "trailing\\"}) {
        EXPECT_THROW(ksv::split_shell_words(bad), std::invalid_argument) << bad;
    }
}

// Every OpenVPN lookup of these tests runs against a file layout and search
// path of their own: the installed product's program, the Linux fallback and
// the folders on PATH are all in a temporary folder, so the machine's own
// OpenVPN (or an installed product) changes nothing.
class OpenVPNLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp.file("tools"));
        // The BSD lookup runs "which" through the shell; the real one is
        // linked into the controlled search path.
        std::string which;
        for (const char* candidate : {"/usr/bin/which", "/bin/which"}) {
            if (fs::exists(candidate)) {
                which = candidate;
                break;
            }
        }
        // A fatal failure in SetUp skips the test body, but TearDown still runs.
        ASSERT_FALSE(which.empty()) << "no \"which\" program in /usr/bin or /bin";
        fs::create_symlink(which, tmp.file("tools/which"));
        ksv::tasks_testing::set_linux_installed_openvpn(installed());
        ksv::tasks_testing::set_linux_openvpn_fallback(fallback());
        // Comes after both overrides, so the next OPENVPN() call looks at this test's layout and
        // not at a value kept from an earlier one.
        ksv::tasks_testing::forget_platform_values();
    }
    void TearDown() override {
        ksv::tasks_testing::set_linux_installed_openvpn(std::nullopt);
        ksv::tasks_testing::set_linux_openvpn_fallback(std::nullopt);
        // Drops paths into the temporary folder, which later tests would otherwise still get from
        // the cache.
        ksv::tasks_testing::forget_platform_values();
    }
    std::string installed() const { return tmp.file("KSVC_bin/openvpn"); }
    std::string fallback() const { return tmp.file("sbin/openvpn"); }
    // An executable file at path (folders made as needed).
    static void make_program(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        ksv::test::write_file(path, "#!/bin/sh\nexit 0\n");
        // Replaces the mode with 0711: the owner may do everything, others may only execute.
        fs::permissions(path,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    // The search path: the tools folder first, then the given folders.
    std::string search_path(const std::vector<std::string>& folders) const {
        // The tools folder stays in front because the lookup itself needs "which" from there.
        std::string path = tmp.file("tools");
        for (const auto& f : folders) {
            path += ":" + f;
        }
        return path;
    }
    // Must stay above path_env, whose initializer uses it. Members are destroyed in reverse order,
    // so PATH is restored before the folder goes.
    ksv::test::TempDir tmp;
    ksv::test::ScopedEnv path_env{"PATH", tmp.file("tools")};
};

TEST_F(OpenVPNLookup, OptionsPerPlatform) {
    // The backslashes escape the spaces, so the shell takes the script and its options as one
    // argument of --up or --down.
    const std::string mac_opts = "-9\\ -d\\ -f\\ -m\\ -w\\ -ptADGNWradsgnw";
    // The Windows options start without a space, unlike the other non-empty ones, and an unlisted
    // system such as SunOS gets the tag alone.
    for (const auto& [system, params] : std::vector<std::pair<const char*, std::string>>{
             {"Linux",
              " --script-security 2 --up-restart --up scripts/linux.sh --down scripts/linux.sh "
              "--setenv IV_PLAT linux"},
             {"FreeBSD",
              " --script-security 2 --up-restart --up scripts/bsd.sh --down scripts/bsd.sh "
              "--setenv IV_PLAT bsd"},
             {"Darwin", " --script-security 2 --up scripts/up.sh\\ " + mac_opts +
                            " --down scripts/down.sh\\ " + mac_opts + " --setenv IV_PLAT mac"},
             {"Windows", "--setenv IV_PLAT win"},
             {"SunOS", ""},
         }) {
        ScopedSystemName sys(system);
        EXPECT_EQ(ksv::OPENVPN_PARAMS(), params + kTag) << system;
    }
}

TEST_F(OpenVPNLookup, ProgramPerPlatformWhereNothingIsLookedUp) {
    // The cache is not reset between the systems, so a value kept for one of them must not show up
    // for the next.
    for (const auto& [system, program] : std::vector<std::pair<const char*, std::string>>{
             {"Darwin", "bin/mac/openvpn"},
             {"Windows", "bin\\win\\openvpn.exe"},
             {"SunOS", "openvpn"},
         }) {
        ScopedSystemName sys(system);
        EXPECT_EQ(ksv::OPENVPN(), program) << system;
    }
}

TEST_F(OpenVPNLookup, LinuxPrefersTheInstalledProgramThenTheFallbackThenTheSearchPath) {
    ScopedSystemName sys("Linux");
    // Neither file: the bare name, found on the search path at start.
    EXPECT_EQ(ksv::OPENVPN(), "openvpn");
    // The files are added in rising order of preference, and the cache is forgotten after each
    // change so that the new file is seen.
    make_program(fallback());
    ksv::tasks_testing::forget_platform_values();
    EXPECT_EQ(ksv::OPENVPN(), fallback());
    make_program(installed());
    ksv::tasks_testing::forget_platform_values();
    EXPECT_EQ(ksv::OPENVPN(), installed());
    // A folder at the installed name is no program.
    fs::remove(installed());
    fs::create_directory(installed());
    ksv::tasks_testing::forget_platform_values();
    EXPECT_EQ(ksv::OPENVPN(), fallback());
    // An empty fallback setting means "none".
    ksv::tasks_testing::set_linux_openvpn_fallback("");
    // Expected without a call to forget_platform_values(), so setting the fallback must itself
    // replace the value computed just before.
    EXPECT_EQ(ksv::OPENVPN(), "openvpn");
}

TEST_F(OpenVPNLookup, LinuxValueIsKeptUntilTheLayoutIsLookedUpAgain) {
    ScopedSystemName sys("Linux");
    // Held as a reference on purpose: the last check reads it after the cache was forgotten and a
    // new value computed, so the old string must still exist unchanged.
    const std::string& first = ksv::OPENVPN();
    EXPECT_EQ(first, "openvpn");
    make_program(fallback());
    EXPECT_EQ(ksv::OPENVPN(), "openvpn");  // computed once
    ksv::tasks_testing::forget_platform_values();
    EXPECT_EQ(ksv::OPENVPN(), fallback());
    EXPECT_EQ(first, "openvpn");  // an earlier reference stays valid
}

TEST_F(OpenVPNLookup, FreeBsdTakesWhatWhichFindsOnTheSearchPath) {
    ScopedSystemName sys("FreeBSD");
    struct Case {
        std::string name;
        std::vector<std::string> folders;  // searched in this order
        std::string expected;
    };
    // Three things named openvpn: a real program, a file with mode 0644 and a folder. Only the
    // first may be found.
    make_program(tmp.file("local/openvpn"));
    ksv::test::write_file(tmp.file("plain/openvpn"), "not executable");
    ::chmod(tmp.file("plain/openvpn").c_str(), 0644);
    fs::create_directories(tmp.file("dir/openvpn"));
    // With no match the result is an empty string, unlike Linux, which falls back to the bare
    // name.
    for (const auto& c : std::vector<Case>{
             {"nowhere", {}, ""},
             {"first match", {tmp.file("local"), tmp.file("sbin")}, tmp.file("local/openvpn")},
             {"a folder is skipped",
              {tmp.file("dir"), tmp.file("local")},
              tmp.file("local/openvpn")},
             {"a file without execute bits is skipped",
              {tmp.file("plain"), tmp.file("local")},
              tmp.file("local/openvpn")},
         }) {
        // Hides the fixture's PATH for one pass and puts it back at the end. The cache does not
        // notice a changed PATH, so it is forgotten right after.
        ksv::test::ScopedEnv path("PATH", search_path(c.folders));
        ksv::tasks_testing::forget_platform_values();
        EXPECT_EQ(ksv::OPENVPN(), c.expected) << c.name;
    }
}

TEST(OpenVPNCommand, MacOptionStringSplitsIntoScriptWords) {
    ScopedSystemName sys("Darwin");
    // Reads the options back as a shell would: the escaped spaces keep "scripts/up.sh -9 -d ..."
    // together as one word, while the quotes around the version disappear.
    EXPECT_EQ(ksv::split_shell_words(ksv::OPENVPN_PARAMS()),
              (std::vector<std::string>{
                  "--script-security", "2", "--up", "scripts/up.sh -9 -d -f -m -w -ptADGNWradsgnw",
                  "--down", "scripts/down.sh -9 -d -f -m -w -ptADGNWradsgnw", "--setenv", "IV_PLAT",
                  "mac", "--setenv", "IV_GUI_VER", "KSVC-3.0.2", "--push-peer-info"}));
}

class DeleteTask : public ::testing::Test {
  protected:
    void SetUp() override {
        ksv::set_service_work_folder_override(tmp.file("run"));
        ksv::AppRole::instance().set_role("server");
        // claca.crt and the bgserver files are named without a folder, so the working folder
        // decides which files are meant.
        ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
        captured_log().clear();
    }
    void TearDown() override {
        // Leaves the temporary folder before it is removed, so the process does not stay in a
        // folder that is gone.
        EXPECT_EQ(::chdir("/"), 0);
        ksv::set_service_work_folder_override(std::nullopt);
        ksv::AppRole::instance().set_role("server");
    }
    ksv::test::TempDir tmp;
};

TEST_F(DeleteTask, OnlyTheServicesOwnFiveFilesAndOnlyAsRegularFiles) {
    const auto& role = ksv::AppRole::instance();
    EXPECT_EQ(role.CRT_FILE_NAME(), tmp.file("run") + "/ksvserver.crt");
    struct Case {
        json args;
        std::string expected;
    };
    // The TLS working files are asked for by name and lie in the service's folder.
    const std::string run = tmp.file("run");
    for (const auto& c : std::vector<Case>{
             {{"claca.crt"}, "rm -f -- " + run + "/claca.crt"},
             {{"bgserver.crt"}, "rm -f -- " + run + "/bgserver.crt"},
             {{"bgserver.key"}, "rm -f -- " + run + "/bgserver.key"},
             {{run + "/bgserver.key"}, "rm -f -- " + run + "/bgserver.key"},
             {{role.CRT_FILE_NAME()}, "rm -f -- " + role.CRT_FILE_NAME()},
             {{role.KEY_FILE_NAME()}, "rm -f -- " + role.KEY_FILE_NAME()},
             {{"/etc/passwd"}, "<none>"},
             {{"claca.crt "}, "<none>"},
             {{"./claca.crt"}, "<none>"},
             {{"claca.crt; reboot"}, "<none>"},
             {{"/tmp/ksvserver.crt"}, "<none>"},
             {json::array(), "<none>"},
             {{"claca.crt", "bgserver.key"}, "<none>"},
             {{5}, "<none>"},
             {{nullptr}, "<none>"},
             {"claca.crt", "<none>"},
             {json::object(), "<none>"},
         }) {
        captured_log().clear();
        const auto d = Tasks::delete_task(c.args);
        EXPECT_EQ(text_of(d), c.expected) << c.args.dump();
        if (d) {
            // An argument vector: no shell, and never "-r".
            EXPECT_FALSE(d->shell);
            EXPECT_TRUE(d->threaded);
        } else {
            EXPECT_TRUE(captured_log().contains("error ")) << c.args.dump();
        }
    }
    ScopedSystemName win("Windows");
    EXPECT_EQ(text_of(Tasks::delete_task({"claca.crt"})), "del /f " + run + "/claca.crt");
}

TEST_F(DeleteTask, RefusesWhatSomeonePlantedAtTheNames) {
    const auto& role = ksv::AppRole::instance();
    const std::string victim = tmp.file("victim");
    ksv::test::write_file(victim, "precious");
    const std::string run = tmp.file("run");
    fs::create_directories(run);
    fs::create_directory(run + "/claca.crt");
    fs::create_symlink(victim, run + "/bgserver.crt");
    ::mkfifo((run + "/bgserver.key").c_str(), 0600);
    for (const char* name : {"claca.crt", "bgserver.crt", "bgserver.key"}) {
        captured_log().clear();
        EXPECT_FALSE(Tasks::delete_task({name})) << name;
        EXPECT_TRUE(captured_log().contains(std::string("SECURITY: delete refused, ") + run + "/" +
                                            name + " is not a regular file"))
            << captured_log().text();
    }
    // The service's folder itself must be its own real folder.
    fs::remove_all(run);
    fs::create_directory(tmp.file("elsewhere"));
    fs::create_directory_symlink(tmp.file("elsewhere"), tmp.file("run"));
    ksv::test::write_file(tmp.file("elsewhere/ksvserver.key"), "key");
    EXPECT_FALSE(Tasks::delete_task({role.KEY_FILE_NAME()}));
    EXPECT_TRUE(captured_log().contains("is a symbolic link"));
    fs::remove(tmp.file("run"));
    fs::create_directory(tmp.file("run"));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(tmp.file("run").c_str(), 1000, 1000), 0);
        EXPECT_FALSE(Tasks::delete_task({role.KEY_FILE_NAME()}));
        EXPECT_TRUE(captured_log().contains("is owned by user 1000"));
        ASSERT_EQ(::chown(tmp.file("run").c_str(), ::geteuid(), ::getegid()), 0);
    }
    ksv::test::write_file(role.KEY_FILE_NAME(), "key");
    EXPECT_TRUE(Tasks::delete_task({role.KEY_FILE_NAME()}));
    EXPECT_EQ(ksv::test::read_file(victim), "precious");
}

TEST(MaintenanceTasks, ShellTextsPerPlatform) {
    Tasks t;
    struct Case {
        const char* system;
        const char* task;
        std::string expected;
    };
    // Systems without a case of their own, such as OpenBSD and SunOS, get the same flush_dns
    // script as Darwin. On Windows the task gives no command.
    for (const auto& c : std::vector<Case>{
             {"Windows", "init_openvpn", "taskkill /f /im openvpn.exe"},
             {"Windows", "killall_openvpn", "TASKKILL /IM openvpn.exe"},
             {"Windows", "force_killall_openvpn", "TASKKILL /F /IM openvpn.exe"},
             {"Linux", "flush_dns", "scripts/linux.sh"},
             {"Darwin", "flush_dns", "scripts/down.sh"},
             {"OpenBSD", "flush_dns", "scripts/down.sh"},
             {"SunOS", "flush_dns", "scripts/down.sh"},
             {"Windows", "flush_dns", "<none>"},
         }) {
        ScopedSystemName sys(c.system);
        ksv::tasks_testing::reset_tunnelblick_config_folder();
        // Arguments are ignored by these tasks.
        for (const json& args : {json::array(), json{1, "x"}, json(nullptr)}) {
            // Called through the table, so the link between each name and its function is tested
            // as well.
            const auto d = t.task_dict.at(c.task)(args);
            EXPECT_EQ(text_of(d), c.expected) << c.system << " " << c.task;
            if (d) {
                EXPECT_TRUE(d->shell && d->threaded);
            }
        }
    }
}

TEST(ProcessList, ProcReaderAndPsParserGiveTheSameEntries) {
    ksv::test::TempDir tmp;
    const auto add = [&](const std::string& pid, const std::string& cmdline) {
        fs::create_directories(tmp.file(pid));
        ksv::test::write_file(tmp.file(pid + "/cmdline"), cmdline);
    };
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes; a plain literal would end after the program path. Each
    // argument ends with a zero byte, and the last one must not add an empty argument.
    add("42", "/usr/sbin/openvpn\0--config\0/var/lib/ksvc/kjnsdfBSDFBabcdefgh\0"s);
    add("43", ""s);  // a kernel thread
    add("self", "x\0"s);
    fs::create_directories(tmp.file("44"));  // ended meanwhile: no cmdline
    auto entries = ksv::list_processes_proc(tmp.path());
    // Only process 42 remains: an empty cmdline, a folder name that is not a number and a missing
    // cmdline are each passed over.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].pid, 42);
    EXPECT_EQ(entries[0].args, (std::vector<std::string>{"/usr/sbin/openvpn", "--config",
                                                         "/var/lib/ksvc/kjnsdfBSDFBabcdefgh"}));
    EXPECT_TRUE(ksv::is_own_openvpn(entries[0], "/var/lib/ksvc"));
    // /var/lib is a parent of the configuration's folder, not the folder itself, so a matching
    // start of the path is not enough.
    EXPECT_FALSE(ksv::is_own_openvpn(entries[0], "/var/lib"));

    const std::string mac_dir = "/Library/Application Support/Kestrova VPN Client/private";
    // "ps" joins the arguments with spaces, and this folder has spaces in its name, so the
    // arguments cannot be split back with certainty. The match has to work on the command text.
    const auto ps = ksv::parse_ps_output(
        "  7 /sbin/launchd\n"
        "  812 bin/mac/openvpn --config " +
        mac_dir +
        "/kjnsdfBSDFBq1w2e3r4 --log /var/log/x\n"
        "813 /opt/other/openvpn --config /etc/other.ovpn\n"
        "814 bin/mac/openvpn --config " +
        mac_dir +
        "/kjnsdfBSDFB\n"
        "815 sh -c echo bin/mac/openvpn --config " +
        mac_dir +
        "/kjnsdfBSDFBq1w2e3r4\n"
        "garbage line\n"
        "816\n");
    // Processes 7 and 812 to 815. The line without a number and the number without a command are
    // dropped.
    ASSERT_EQ(ps.size(), 5u);
    EXPECT_EQ(ps[1].pid, 812);
    std::vector<std::int64_t> own;
    for (const auto& e : ps) {
        if (ksv::is_own_openvpn(e, mac_dir)) {
            own.push_back(e.pid);
        }
    }
    // Process 813 uses another configuration, the file name of 814 stops right after kjnsdfBSDFB,
    // and 815 is a shell that only mentions the command.
    EXPECT_EQ(own, (std::vector<std::int64_t>{812}));

    // The real sources of this machine list this very test: /proc for
    // Linux, and "ps" (which procps provides here too) for macOS and BSD.
    for (const char* system : {"Linux", "Darwin", "FreeBSD"}) {
        ScopedSystemName sys(system);
        bool found_self = false;
        // The pid alone is not enough: the command must also contain the program's name, which
        // shows that the text was read along with the number.
        for (const auto& e : ksv::list_processes()) {
            found_self =
                found_self || (e.pid == ::getpid() &&
                               e.command.find(program_invocation_short_name) != std::string::npos);
        }
        EXPECT_TRUE(found_self) << system;
    }
}

class DisconnectTask : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid is a static value shared by all tests. No process with this number is needed,
        // because the commands are only built.
        Tasks::openvpn_pid = 4242;
        captured_log().clear();
    }
    void TearDown() override {
        Tasks::openvpn_pid = 0;
        ksv::win_network_testing::set_win_version_text_source(nullptr);
    }
};

TEST_F(DisconnectTask, NothingWithoutARecordedOpenVPN) {
    ScopedSystemName sys("Linux");
    // For kill, 0 means the caller's own process group and a negative number a group or, with -1,
    // all processes it may signal. None of these may reach a command.
    for (const std::int64_t pid : {0, -1, -4242}) {
        Tasks::openvpn_pid = pid;
        EXPECT_FALSE(Tasks::disconnect_openvpn({0})) << pid;
    }
}

TEST_F(DisconnectTask, RefusesBadArguments) {
    ScopedSystemName sys("Linux");
    // An empty list, two values and values that are not a list are refused on Linux too; only the
    // mode's own value goes unchecked there.
    for (const json& args : {json::array(), json{1, 2}, json(1), json(nullptr)}) {
        captured_log().clear();
        EXPECT_FALSE(Tasks::disconnect_openvpn(args)) << args.dump();
        EXPECT_TRUE(captured_log().contains("error disconnect_openvpn: refused")) << args.dump();
    }
}

TEST_F(DisconnectTask, OnlyWindowsRefusesAModeOutsideZeroToTwo) {
    for (const json& mode : {json(3), json(-1), json("1"), json(true), json(1.5), json(nullptr)}) {
        for (const char* system : {"Linux", "Darwin", "FreeBSD"}) {
            ScopedSystemName sys(system);
            // json::array makes a one-element list in each case, whereas braces around a value
            // that is already json may copy it instead.
            const auto d = Tasks::disconnect_openvpn(json::array({mode}));
            ASSERT_TRUE(d) << system << " " << mode.dump();
            EXPECT_NE(text_of(d).find("kill"), std::string::npos);
        }
    }
    ScopedSystemName sys("Windows");
    // With a readable version in place, the refusals below come from the mode alone. Only the
    // integers 0, 1 and 2 pass, so "1", true and 1.5 are refused too.
    ksv::win_network_testing::set_win_version_text_source([] { return "10.0.19045"; });
    for (const json& args : {json{3}, json{-1}, json{"1"}, json{true}, json{1.5}}) {
        captured_log().clear();
        EXPECT_FALSE(Tasks::disconnect_openvpn(args)) << args.dump();
        EXPECT_TRUE(captured_log().contains("error disconnect_openvpn: refused")) << args.dump();
    }
}

TEST_F(DisconnectTask, PosixSignalsPerPlatform) {
    // kill sends SIGTERM by default, so both texts send the same signal, and the mode makes no
    // difference on these systems.
    for (const auto& [system, text] :
         std::vector<std::pair<const char*, std::string>>{{"Linux", "kill -TERM 4242"},
                                                          {"SunOS", "kill -TERM 4242"},
                                                          {"Darwin", "kill 4242"},
                                                          {"FreeBSD", "kill 4242"}}) {
        ScopedSystemName sys(system);
        for (int mode : {0, 1, 2}) {
            const auto d = Tasks::disconnect_openvpn({mode});
            ASSERT_TRUE(d);
            EXPECT_EQ(text_of(d), text) << system;
            EXPECT_FALSE(d->threaded);
            EXPECT_TRUE(d->shell);
            EXPECT_FALSE(d->win_kill);
        }
    }
}

TEST_F(DisconnectTask, WindowsModesFollowTheVersion) {
    ScopedSystemName sys("Windows");
    struct Case {
        const char* version;
        int mode;
        std::string cmd;
        bool win_kill;
        std::string log;
    };
    // Only mode 0 looks at the version: 10.0 and 6.3 end softly, 6.1 by force, and an unreadable
    // "abc.1" counts as 6.1. Mode 1 is soft and mode 2 forced whatever the version, and both log
    // it as null. A soft end has the bare pid as its text and win_kill set.
    for (const auto& c : std::vector<Case>{
             {"10.0.19045", 0, "4242", true, "Platform Windows Disconnect Soft Ver 10.0"},
             {"6.3.9600", 0, "4242", true, "Platform Windows Disconnect Soft Ver 6.3"},
             {"6.1.7601", 0, "taskkill /F /T /PID 4242", false,
              "Platform Windows Disconnect Force Ver 6.1"},
             {"abc.1", 0, "taskkill /F /T /PID 4242", false,
              "Platform Windows Disconnect Force Ver 6.1"},
             {"10.0.19045", 1, "4242", true, "Platform Windows Disconnect Soft Ver null"},
             {"10.0.19045", 2, "taskkill /F /T /PID 4242", false,
              "Platform Windows Disconnect Force Ver null"},
         }) {
        const std::string version = c.version;
        // Each case needs its own version, so setting a source must also drop the one cached by
        // the case before.
        ksv::win_network_testing::set_win_version_text_source([version] { return version; });
        captured_log().clear();
        const auto d = Tasks::disconnect_openvpn({c.mode});
        ASSERT_TRUE(d) << c.version;
        EXPECT_EQ(text_of(d), c.cmd) << c.version << " mode " << c.mode;
        EXPECT_EQ(d->win_kill, c.win_kill);
        EXPECT_FALSE(d->threaded);
        EXPECT_TRUE(captured_log().contains(c.log)) << captured_log().text();
    }
}

TEST(WinPlatformVersion, ReadsTheFirstTwoParts) {
    ScopedSystemName sys("Windows");
    struct Case {
        const char* text;
        double value;
        bool error_logged;
    };
    // Characters other than digits are dropped from each part, so "v10.x0b" reads as 10 and 0. A
    // part with no digits left or a number too large gives 6.1 and logs an error; an empty text
    // gives 6.1 without one.
    for (const auto& c : std::vector<Case>{{"10.0.19045", 10.0, false},
                                           {"6.3.9600", 6.3, false},
                                           {"6.1", 6.1, false},
                                           {"10", 10.0, false},
                                           {"v10.x0b", 10.0, false},
                                           {"", 6.1, false},
                                           {"abc.1", 6.1, true},
                                           {"6.", 6.1, true},
                                           {"99999999999999999999999", 6.1, true}}) {
        const std::string text = c.text;
        ksv::win_network_testing::set_win_version_text_source([text] { return text; });
        captured_log().clear();
        // An exact comparison of doubles: the parser must reach the very value that the literal
        // 6.3 has, not one close to it.
        EXPECT_EQ(ksv::get_win_platform_version(), c.value) << c.text;
        EXPECT_EQ(captured_log().contains("Cannot read the Windows version"), c.error_logged)
            << c.text;
    }
    // Cached: a changed source is not read again until the cache is forgotten.
    ksv::win_network_testing::set_win_version_text_source([] { return "6.3"; });
    EXPECT_EQ(ksv::get_win_platform_version(), 6.3);
    ksv::win_network_testing::set_win_version_text_source(nullptr);
    // The inner name hides "Windows" until the test ends; on other systems there is no version at
    // all.
    ScopedSystemName linux_sys("Linux");
    EXPECT_EQ(ksv::get_win_platform_version(), std::nullopt);
}

TEST(SymlinkTask, WindowsLinksOnlyIntoARealClientLogFolder) {
    ksv::test::TempDir tmp;
    const std::string service_logs = tmp.file("servicelogs");
    fs::create_directories(service_logs);
    ksv::set_service_log_folder_override(service_logs);
    const std::string client = tmp.file("KestrovaZEDU");
    // This folder exists and has the right last name, so the backtick in its path is the reason
    // for its refusal.
    const std::string tick = tmp.file("a`b/KestrovaZEDU");
    const std::string other = tmp.file("elsewhere");
    const std::string linked = tmp.file("linked/KestrovaZEDU");
    fs::create_directories(client);
    fs::create_directories(tick);
    fs::create_directories(other);
    fs::create_directories(tmp.file("linked"));
    // Has the right name too, but is a link to another folder, so it tests the demand for a real
    // one.
    fs::create_directory_symlink(other, linked);
    // A backslash is an ordinary character in file names here, so the link appears beside the
    // client folder under the name "KestrovaZEDU\server", not inside it.
    const auto link_of = [](const std::string& folder) { return folder + "\\server"; };
    {
        ScopedSystemName sys("Linux");
        EXPECT_FALSE(Tasks::symlink_task({client}));
        // symlink_status does not follow links, so even a link that leads nowhere would be
        // noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link_of(client))));
    }
    ScopedSystemName sys("Windows");
    for (const json& args :
         {json{tick}, json{other}, json{linked}, json{tmp.file("missing/KestrovaZEDU")},
          json::array(), json{5}, json{client, client}}) {
        EXPECT_FALSE(Tasks::symlink_task(args)) << args.dump();
    }
    for (const auto& f : {tick, other, linked}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(link_of(f)))) << f;
    }
    // The result is empty on success as well, because the task makes the link itself and leaves no
    // command to run. Only the file system tells success from a refusal.
    EXPECT_FALSE(Tasks::symlink_task({client}));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link_of(client))));
    EXPECT_EQ(fs::read_symlink(link_of(client)).string(), service_logs);
    ksv::set_service_log_folder_override(std::nullopt);
}

}  // namespace
