// FIPS provider activation. The steps themselves (file locations, the
// environment, the provider probe with a stand-in OpenSSL tool) are checked
// in both editions; what each edition does with them is in
// test_fips_plain.cpp and test_fips_edition.cpp, built into that edition's
// program only.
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

// ---- the active-provider pattern ---------------------------------------------------

TEST(FipsPattern, FindsOnlyTheFipsProviderWithAnActiveStatus) {
    // The rows fix the pattern by its edges. The provider line has exactly two leading blanks and
    // its status line exactly four; blanks at the end, empty lines and CRLF are accepted. Lines
    // between the two must be "key: value" with no blank inside the key, so "build-info:
    // 3.0.9-x_y" passes while "name OpenSSL" and "na me: x" end the match. The word active must
    // end there: "active." matches, but "activated", "active_x" and "active" followed by an
    // accented letter do not.
    struct Case {
        std::string listing;
        bool active;
    };
    // An earlier "status: inactive" does not hide a later "status: active" of the same provider,
    // but another provider's line in between does. The last three rows are an empty text, binary
    // bytes and 100000 letters, which must give a plain false and no failure.
    for (const auto& c : std::vector<Case>{
             {kActiveListing, true},
             {"  fips\n    status: active\n", true},
             {"  fips\n    status: active", true},
             {"  fips   \n    status:   active   \n", true},
             {"  fips\n    status:active\n", true},
             {"Providers:\r\n  fips\r\n    name: OpenSSL FIPS Provider\r\n    status: active\r\n",
              true},
             {"  fips\n\n    status: active\n", true},
             {"  fips\n    build-info: 3.0.9-x_y\n    status: inactive\n    status: active\n",
              true},
             {"  fips\n    status: active.\n", true},
             {kInactiveListing, false},
             {"  default\n    status: active\n", false},
             {"  fips\n    name: OpenSSL FIPS Provider\n", false},
             {"  fips\n    status: activated\n", false},
             {"  fips\n    status: active_x\n", false},
             {"  fips\n    status: act\xc3\xa9\n", false},
             {"  fips\n    status: active\xc3\xa9\n", false},
             {"   fips\n    status: active\n", false},
             {" fips\n    status: active\n", false},
             {"  fipsx\n    status: active\n", false},
             {"  fips\n     status: active\n", false},
             {"  fips\n   status: active\n", false},
             {"  fips\n    name OpenSSL\n    status: active\n", false},
             {"  fips\n    na me: x\n    status: active\n", false},
             {"  fips\n  default\n    status: active\n", false},
             {"x  fips\n    status: active\n", false},
             {"", false},
             {"\x01\x02garbage\xff\xfe", false},
             {std::string(100000, 'A'), false},
         }) {
        // The listing is printed with a failure, since the loop would otherwise not tell which row
        // went wrong.
        EXPECT_EQ(detail::provider_active(c.listing), c.active) << c.listing;
    }
}

// ---- file locations -----------------------------------------------------------------

TEST(FipsPaths, EachPlatformHasItsLayout) {
    // One row per system: res is the resource folder handed in, paths the five locations expected
    // from it.
    struct Case {
        const char* system;
        std::string res;
        detail::FipsPaths paths;
    };
    // The resource folder ends with its separator and the rest is appended to it: "/k/" plus
    // "bin/win" gives "/k/bin/win". Linux uses a fixed folder whatever is handed in. The systems
    // that are neither Linux, Darwin nor Windows share the bin/win folder and the openssl.exe name
    // with Windows, but their module ends in .so.
    for (const auto& c : std::vector<Case>{
             {"Linux",
              "ignored",
              {"/usr/bin/KSVC_bin/ossl-modules", "/usr/bin/KSVC_bin/ossl-modules/fips.so",
               "/usr/bin/KSVC_bin/openssl.cnf", "/usr/bin/KSVC_bin", "/usr/bin/KSVC_bin/openssl"}},
             {"Darwin",
              "/Applications/K.app/Contents/Resources/",
              {"/Applications/K.app/Contents/Resources/bin/mac/ossl-modules",
               "/Applications/K.app/Contents/Resources/bin/mac/ossl-modules/fips.dylib",
               "/Applications/K.app/Contents/Resources/bin/mac/openssl.cnf",
               "/Applications/K.app/Contents/Resources/bin/mac",
               "/Applications/K.app/Contents/Resources/bin/mac/openssl"}},
             {"Windows",
              R"(C:\Program Files\Kestrova\)",
              {R"(C:\Program Files\Kestrova\bin\win\ossl-modules)",
               R"(C:\Program Files\Kestrova\bin\win\ossl-modules\fips.dll)",
               R"(C:\Program Files\Kestrova\bin\win\openssl.cnf)",
               R"(C:\Program Files\Kestrova\bin\win)",
               R"(C:\Program Files\Kestrova\bin\win\openssl.exe)"}},
             // Other POSIX systems keep the layout with forward slashes.
             {"FreeBSD",
              "/usr/local/kestrova/",
              {"/usr/local/kestrova/bin/win/ossl-modules",
               "/usr/local/kestrova/bin/win/ossl-modules/fips.so",
               "/usr/local/kestrova/bin/win/openssl.cnf", "/usr/local/kestrova/bin/win",
               "/usr/local/kestrova/bin/win/openssl.exe"}},
             {"OpenBSD",
              "/k/",
              {"/k/bin/win/ossl-modules", "/k/bin/win/ossl-modules/fips.so",
               "/k/bin/win/openssl.cnf", "/k/bin/win", "/k/bin/win/openssl.exe"}},
         }) {
        SCOPED_TRACE(c.system);
        // The layout follows the system name in force during the call, so this object must live
        // until fips_paths() has returned.
        ScopedSystemName sys(c.system);
        const auto p = detail::fips_paths(c.res);
        EXPECT_EQ(p.module_dir, c.paths.module_dir);
        EXPECT_EQ(p.module_file, c.paths.module_file);
        EXPECT_EQ(p.config, c.paths.config);
        EXPECT_EQ(p.config_dir, c.paths.config_dir);
        EXPECT_EQ(p.tool, c.paths.tool);
    }
}

// Windows takes the folder of the running executable. Darwin and FreeBSD fall back to the current
// directory, and Darwin prefers the installed application's resource folder once its executable
// exists.
TEST(FipsPaths, ResourcePathPerPlatform) {
    auto host = std::make_shared<FakeHostSystem>();
    ksv::ScopedHostSystem scoped(host);
    // The slash at the end belongs to the result, because the callers append "bin/..." to it
    // directly.
    const std::string cwd = fs::current_path().string() + "/";
    {
        ScopedSystemName sys("Windows");
        host->set_executable(R"(C:\Program Files\Kestrova\KSVC_RP.exe)");
        EXPECT_EQ(detail::default_res_path(), R"(C:\Program Files\Kestrova\)");
    }
    for (const char* system : {"Darwin", "FreeBSD"}) {
        ScopedSystemName sys(system);
        EXPECT_EQ(detail::default_res_path(), cwd) << system;
    }
    // Added only after the loop above: with this file present, Darwin no longer answers with the
    // current directory.
    host->add_file(ksv::DEFAULT_APP_EXE);
    ScopedSystemName sys("Darwin");
    EXPECT_EQ(detail::default_res_path(), ksv::DEFAULT_APP_RES_PATH);
}

// ---- the environment ----------------------------------------------------------------

TEST_F(FipsTest, LinuxEnvironmentJoinsTheLibraryPath) {
    FipsFolder folder;
    const std::string b = folder.bin();
    struct Case {
        std::optional<std::string> own;
        std::string expected;
    };
    // An unset and an empty variable both give the program folder alone. Joining an empty value
    // would leave "folder:" with an empty last entry, which the dynamic loader reads as the
    // current directory. Existing entries keep their order behind the program folder, so its
    // libraries are found first.
    for (const auto& c :
         std::vector<Case>{{std::nullopt, b},
                           {"", b},
                           {"/opt/lib", b + ":/opt/lib"},
                           {"/opt/lib:/usr/local/lib", b + ":/opt/lib:/usr/local/lib"}}) {
        SCOPED_TRACE(c.own.value_or("unset"));
        // nullopt stands for a variable that is not set at all, which is a different case from the
        // empty string in the second row.
        ScopedEnv own("LD_LIBRARY_PATH", c.own);
        captured_log().clear();
        const auto env = detail::env_vars(std::nullopt);
        ASSERT_TRUE(env);
        // Compares the whole map, so a variable too many fails as well as a missing one.
        EXPECT_EQ(*env, (Env{{"OPENSSL_CONF", b + "/openssl.cnf"},
                             {"OPENSSL_MODULES", b + "/ossl-modules"},
                             {"OPENSSL_CONF_INCLUDE", b},
                             {"LD_LIBRARY_PATH", c.expected}}));
        // The log line names the three OpenSSL variables and ends there; the library path is not
        // part of it.
        EXPECT_TRUE(captured_log().contains("info FIPS: OPENSSL_CONF=" + b +
                                            "/openssl.cnf OPENSSL_MODULES=" + b +
                                            "/ossl-modules OPENSSL_CONF_INCLUDE=" + b + "\n"));
    }
}

TEST_F(FipsTest, MissingModuleOrConfigurationGivesNoEnvironment) {
    FipsFolder folder;
    // Only the configuration goes first, with the module still there, so the message must be the
    // one about openssl.cnf.
    fs::remove(folder.bin() + "/openssl.cnf");
    EXPECT_FALSE(detail::env_vars(std::nullopt));
    EXPECT_TRUE(captured_log().contains("error FIPS: openssl.cnf not found at " + folder.bin() +
                                        "/openssl.cnf"));
    fs::remove(folder.bin() + "/ossl-modules/fips.so");
    fs::create_directory(folder.bin() + "/ossl-modules/fips.so");  // a folder is no module
    captured_log().clear();
    EXPECT_FALSE(detail::env_vars(std::nullopt));
    EXPECT_TRUE(captured_log().contains("error FIPS: provider module not found at " + folder.bin() +
                                        "/ossl-modules/fips.so"));
    // openssl.cnf is still missing here too. Its message stays away because the module is checked
    // first and its absence ends the work.
    EXPECT_FALSE(captured_log().contains("openssl.cnf not found"));
}

TEST_F(FipsTest, MacAndWindowsEnvironmentsHaveNoLibraryPath) {
    auto host = std::make_shared<FakeHostSystem>();
    ksv::ScopedHostSystem scoped(host);
    // These paths exist only in the fake host, so the lookups must go through the host layer and
    // not straight to the disk.
    host->add_file("/R/bin/mac/ossl-modules/fips.dylib");
    host->add_file("/R/bin/mac/openssl.cnf");
    host->add_file(R"(C:\K\bin\win\ossl-modules\fips.dll)");
    host->add_file(R"(C:\K\bin\win\openssl.cnf)");
    {
        ScopedSystemName sys("Darwin");
        // Equality with a map of three entries also shows that no LD_LIBRARY_PATH was added.
        EXPECT_EQ(detail::env_vars("/R/"), (Env{{"OPENSSL_CONF", "/R/bin/mac/openssl.cnf"},
                                                {"OPENSSL_MODULES", "/R/bin/mac/ossl-modules"},
                                                {"OPENSSL_CONF_INCLUDE", "/R/bin/mac"}}));
    }
    ScopedSystemName sys("Windows");
    EXPECT_EQ(detail::env_vars(R"(C:\K\)"),
              (Env{{"OPENSSL_CONF", R"(C:\K\bin\win\openssl.cnf)"},
                   {"OPENSSL_MODULES", R"(C:\K\bin\win\ossl-modules)"},
                   {"OPENSSL_CONF_INCLUDE", R"(C:\K\bin\win)"}}));
    // Without a known program folder there is no environment, and no failure.
    captured_log().clear();
    // The fake host was given no executable, so there is no folder to derive the Windows resource
    // path from.
    EXPECT_FALSE(detail::env_vars(std::nullopt));
    EXPECT_TRUE(captured_log().contains("error FIPS: cannot form the OpenSSL environment"));
    // The probe turns the missing environment into false, which callers can treat like an inactive
    // provider.
    EXPECT_FALSE(detail::env_ready(true, std::nullopt));
}

// ---- the probe ----------------------------------------------------------------------

TEST_F(FipsTest, ProbeRunsTheToolWithTheEnvironmentAndReadsItsListing) {
    FipsFolder folder;
    // Gives the joined library path something to join; the tool must see the program folder
    // followed by /opt/lib.
    ScopedEnv own("LD_LIBRARY_PATH", "/opt/lib");
    // Removed from the test's own environment, so that finding it there after the probe would show
    // that the probe had changed the process and not just the tool's environment.
    ScopedEnv conf("OPENSSL_CONF", std::nullopt);
    struct Case {
        std::string listing;
        bool ready;
    };
    // The literal "\x7f" is split from "ELF" because E is a hexadecimal digit and would otherwise
    // be read as part of the escape. In the last row the byte 0xff sits inside the provider's
    // name; once it is dropped, "fi" and "ps" join to "fips" and the provider counts as active.
    for (const auto& c : std::vector<Case>{{kActiveListing, true},
                                           {kInactiveListing, false},
                                           {"Providers:\n  default\n    status: active\n", false},
                                           {"\x7f"
                                            "ELF\x01\x02\x03 garbage",
                                            false},
                                           // Undecodable bytes are dropped before matching.
                                           {"  fi\xff"
                                            "ps\n    status: active\n",
                                            true}}) {
        folder.listing(c.listing);
        captured_log().clear();
        EXPECT_EQ(detail::env_ready(true, std::nullopt), c.ready) << c.listing;
        // Either verdict is logged at info level: an inactive provider is an answer of the probe,
        // not an error of it.
        EXPECT_TRUE(captured_log().contains(c.ready ? "info FIPS provider ACTIVE\n"
                                                    : "info FIPS provider NOT active\n"));
    }
    const std::string b = folder.bin();
    EXPECT_EQ(folder.seen(), "args=list -providers\nOPENSSL_CONF=" + b +
                                 "/openssl.cnf\nOPENSSL_MODULES=" + b +
                                 "/ossl-modules\nOPENSSL_CONF_INCLUDE=" + b +
                                 "\nLD_LIBRARY_PATH=" + b + ":/opt/lib\n");
    // The service's own environment is left as it was.
    EXPECT_EQ(std::getenv("OPENSSL_CONF"), nullptr);
    EXPECT_STREQ(std::getenv("LD_LIBRARY_PATH"), "/opt/lib");

    captured_log().clear();
    // With false as first argument the answer is true and neither verdict is logged, unlike in the
    // rounds above.
    EXPECT_TRUE(detail::env_ready(false, std::nullopt));
    EXPECT_FALSE(captured_log().contains("FIPS provider "));
}

TEST_F(FipsTest, ProbeFailsClosed) {
    // The steps take things away in the reverse order of the probe's checks: first the right to
    // run the tool, then the tool, then the module. Each failure is therefore reached with the
    // earlier checks still passing, and has its own message.
    FipsFolder folder;
    // A tool that cannot be run.
    ::chmod(folder.tool().c_str(), 0644);
    EXPECT_FALSE(detail::env_ready(true, std::nullopt));
    EXPECT_TRUE(captured_log().contains("error FIPS provider probe failed: "));
    // No tool.
    fs::remove(folder.tool());
    // Emptied before each step, so that a message from the step before cannot satisfy the next
    // check.
    captured_log().clear();
    EXPECT_FALSE(detail::env_ready(true, std::nullopt));
    EXPECT_TRUE(captured_log().contains("error FIPS: openssl CLI not found at " + folder.tool()));
    // No module: the tool is not even looked for.
    fs::remove(folder.bin() + "/ossl-modules/fips.so");
    captured_log().clear();
    EXPECT_FALSE(detail::env_ready(true, std::nullopt));
    EXPECT_TRUE(captured_log().contains("error FIPS: provider module not found at"));
    EXPECT_FALSE(captured_log().contains("openssl CLI"));
}

TEST_F(FipsTest, ProbeThroughTheHostLayerOnWindows) {
    auto host = std::make_shared<FakeHostSystem>();
    ksv::ScopedHostSystem scoped(host);
    ScopedSystemName sys("Windows");
    host->add_file(R"(C:\K\bin\win\ossl-modules\fips.dll)");
    host->add_file(R"(C:\K\bin\win\openssl.cnf)");
    host->add_file(R"(C:\K\bin\win\openssl.exe)");
    // The fake host answers this program with the listing, so the probe can be followed for
    // Windows without starting a process.
    host->on_program(R"(C:\K\bin\win\openssl.exe)", kActiveListing);
    EXPECT_TRUE(detail::env_ready(true, R"(C:\K\)"));
    // Exactly one run is expected. It is an ASSERT because the lines below index the first entry.
    ASSERT_EQ(host->runs().size(), 1u);
    EXPECT_EQ(host->runs()[0],
              (std::vector<std::string>{R"(C:\K\bin\win\openssl.exe)", "list", "-providers"}));
    EXPECT_EQ(host->run_envs()[0].at("OPENSSL_CONF_INCLUDE"), R"(C:\K\bin\win)");
    // On Windows the tool gets no library path, just as env_vars() gives none there.
    EXPECT_EQ(host->run_envs()[0].count("LD_LIBRARY_PATH"), 0u);
}

}  // namespace
