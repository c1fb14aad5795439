/*
 * Checks the logger and the parts under it: the text of a record, rotation, the log folder for
 * each platform, symlink handling, file modes, and logging while the process exits. Tests on
 * LogFileTest point the shared logger at a temporary file, write through the KLOG macros and read
 * the file back, while the small-limit rotation tests and the sink mode tests feed hand-built
 * messages straight to RotatingFileSink. The logger, the umask, the system name and the service
 * folder override belong to the whole process, so scoped objects, TearDown or an explicit reset
 * put them back for the tests that follow.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/log_sinks.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace ksv {
namespace {

// A final line feed adds no empty entry, so "a\nb\n" gives two lines, and text left after the last
// line feed still counts as one. Empty text gives no lines, and a blank line in the middle is kept
// as an empty string, so the tests can use the size as a record count.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Each test gets its own log file; the logger is pointed back at nothing afterwards.
class LogFileTest : public ::testing::Test {
  protected:
    // Runs before dir is destroyed, so the shared logger lets go of the file while its folder
    // still exists. Without the clear, the logger would keep a sink on the file of a finished
    // test.
    void TearDown() override {
        zedu()->sinks().clear();
        zedu()->set_level(LOG_LEVEL);
    }
    std::string start_log(std::optional<std::string> process_info = std::nullopt) {
        // This object ends with the function, so the variable is set for init_logging and not for
        // the records that follow. The tag cases log only after start_log returns and therefore
        // rely on the tag being picked up at initialisation.
        test::ScopedEnv env("PROCESS_INFO", std::move(process_info));
        const std::string path = dir.file("commandlog.log");
        EXPECT_NE(init_logging(path), nullptr);
        return path;
    }
    test::TempDir dir;
};

TEST_F(LogFileTest, LineCarriesEveryFieldInOrderAndEndsWithASpace) {
    const std::string path = start_log();
    // Has to stay directly above the logging call, because __LINE__ + 1 names the next source line
    // and the record must carry that number.
    const int line = __LINE__ + 1;
    KLOG_INFO("hello {} and {}", "world", 42);

    const auto lines = split_lines(test::read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    // Groups 1 to 7 are the date and time down to milliseconds, group 8 is the process id and
    // group 10 the source line. TestBody is the method gtest generates for a test, so it is the
    // function name a record from here carries. The blank before $ belongs to the record and must
    // not be trimmed.
    const std::regex format(
        R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}) (\d+) (\d+) INFO test_log TestBody (\d+) hello world and 42 $)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, format)) << lines[0];
    EXPECT_EQ(std::stol(m[8]), static_cast<long>(getpid()));
    EXPECT_EQ(std::stoi(m[10]), line);
}

TEST_F(LogFileTest, LevelWordsAndDebugFilteredAtInfo) {
    const std::string path = start_log();
    KLOG_DEBUG("not shown");
    KLOG_INFO("i");
    KLOG_WARNING("w");
    KLOG_ERROR("e");
    KLOG_CRITICAL("c");
    const auto lines = split_lines(test::read_file(path));
    // Five calls leave four lines because the debug record is dropped, which is what lets lines[i]
    // pair with words[i] below. ASSERT stops the test here, so the loop cannot index past a
    // shorter result.
    ASSERT_EQ(lines.size(), 4u);
    const char* words[] = {" INFO ", " WARNING ", " ERROR ", " CRITICAL "};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(lines[i].find(words[i]), std::string::npos) << lines[i];
    }
}

// PROCESS_INFO ends every line, in brackets after a blank; a message that
// ends in a line feed puts that ending on a line of its own.
TEST_F(LogFileTest, ProcessInfoEndsTheLine) {
    struct Case {
        const char* name;
        std::optional<std::string> process_info;
        std::string message;
        std::string ending;  // of the whole file
    };
    const Case cases[] = {
        {"a tag", "abc", "tagged", " tagged [abc]\n"},
        {"an empty tag", "", "plain", " plain \n"},
        {"no tag", std::nullopt, "plain", " plain \n"},
        {"a line feed at the end", std::nullopt, "ExitApp:Going to Disconnect\n",
         "ExitApp:Going to Disconnect\n \n"},
        {"a line feed at the end and a tag", "abc", "ExitApp:Going to Disconnect\n",
         "ExitApp:Going to Disconnect\n [abc]\n"},
    };
    for (const auto& c : cases) {
        // All cases share one file name, and a file left from the previous case would add its line
        // feeds to the count below.
        fs::remove(dir.file("commandlog.log"));
        const std::string path = start_log(c.process_info);
        KLOG_INFO("{}", c.message);
        const std::string text = test::read_file(path);
        EXPECT_TRUE(text.ends_with(c.ending)) << c.name << ": " << text;
        // One record: the date starts the file and appears once.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
                  std::count(c.ending.begin(), c.ending.end(), '\n'))
            << c.name << ": " << text;
    }
}

TEST_F(LogFileTest, FailureDescriptionFollowsOnTheNextLines) {
    const std::string path = start_log();
    try {
        throw std::runtime_error("disk on fire");
    } catch (...) {
        // The macro is given no exception object, so it has to be used inside the handler, where
        // the exception in flight can still be looked up.
        KLOG_EXCEPTION("Could not {}", "save");
    }
    const auto lines = split_lines(test::read_file(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" ERROR test_log TestBody "), std::string::npos);
    EXPECT_NE(lines[0].find("Could not save "), std::string::npos);
    // Compared whole: the description line has no date or level in front and, unlike the record's
    // first line, no blank at its end.
    EXPECT_EQ(lines[1], "std::runtime_error: disk on fire");
}

TEST_F(LogFileTest, EveryRecordIsOnDiskWhenTheCallReturns) {
    const std::string path = start_log();
    for (int i = 0; i < 5; ++i) {
        KLOG_INFO("record {}", i);
        // Reads the file while the logger is still open. A record held back in a buffer would
        // leave the count below i + 1 in that round.
        EXPECT_EQ(split_lines(test::read_file(path)).size(), static_cast<std::size_t>(i + 1));
    }
}

TEST_F(LogFileTest, ConcurrentThreadsNeverInterleaveWithinALine) {
    const std::string path = start_log();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread repeats its own letter, so thread 2 writes fifty times "c". A line
                // mixed from two threads would break the run of letters or pair a letter with the
                // wrong thread number.
                KLOG_INFO("thread {} record {} {}", t, i, std::string(50, 'a' + t));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    const auto lines = split_lines(test::read_file(path));
    ASSERT_EQ(lines.size(), 800u);
    // One letter plus 49 repeats of the same letter makes the fifty characters written. The
    // pattern is tied only to the end of the line, so the date and the other leading fields are
    // not checked here.
    const std::regex tail(R"( thread (\d) record \d+ ([a-d])\2{49} $)");
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(l, m, tail)) << l;
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
    }
}

TEST_F(LogFileTest, LinkPlantedAtTheLogPathIsRemovedNotWrittenThrough) {
    const std::string target = dir.file("elsewhere.txt");
    test::write_file(target, "precious\n");
    fs::create_symlink(target, dir.file("commandlog.log"));

    // The link exists before the logger opens the path. Opening it without removing the link first
    // would append the record to elsewhere.txt.
    const std::string path = start_log();
    KLOG_INFO("after");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(test::read_file(target), "precious\n");
    EXPECT_NE(test::read_file(path).find("after"), std::string::npos);
}

TEST_F(LogFileTest, UnopenableFileGivesNoLogger) {
    // The parent folder does not exist, and a failed open is reported as a null result, not as an
    // exception.
    EXPECT_EQ(init_logging(dir.file("missing-folder/commandlog.log")), nullptr);
    EXPECT_EQ(init_logging(dir.path()), nullptr);  // a folder, not a file
}

// ---- rotation -------------------------------------------------------------------

spdlog::details::log_msg make_msg(const std::string& payload) {
    // The message holds a view of payload, not a copy. A temporary string is fine when the result
    // is used in the same expression, as in sink.log(make_msg(...)), but a stored message must not
    // outlive its string.
    return spdlog::details::log_msg(spdlog::source_loc{"x/rot.cpp", 7, "fn"}, LOGGER_NAME,
                                    spdlog::level::info, payload);
}

// Length of the record (with its newline) that the sink writes for payload.
std::size_t record_size(const std::string& payload) {
    // Formats a second message instead of measuring the written one. The sizes agree because the
    // date and time have a fixed width and the process and thread stay the same between the two
    // calls. The extra 1 is the line feed, which format_log_line does not add.
    return format_log_line(make_msg(payload), "").size() + 1;
}

std::size_t size_of(const std::string& path) {
    std::error_code ec;
    const auto s = fs::file_size(path, ec);
    // A file that is missing or cannot be read counts as 0 bytes, so a size check fails with a
    // plain mismatch instead of an exception.
    return ec ? 0 : static_cast<std::size_t>(s);
}

TEST(LogRotation, RecordThatReachesTheLimitStartsAFreshFile) {
    struct Case {
        const char* name;
        std::size_t existing;  // bytes already in the live file
        long record_vs_room;   // record size minus (limit - existing)
        bool rotates;
    };
    const std::size_t limit = 400;
    const Case cases[] = {
        {"one byte short of the limit", 100, -1, false},
        {"exactly reaching the limit", 100, 0, true},
        {"past the limit", 100, 50, true},
        {"oversized record into an empty file", 0, 100, false},
        {"oversized record into a non-empty file", 1, 500, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string path = dir.file("commandlog.log");
        test::write_file(path, std::string(c.existing, 'p'));
        const std::size_t base = record_size("");
        // With 100 bytes present the room is 300. A record of 299 brings the file to 399 and
        // stays, while one of 300 reaches 400 and rotates. An empty file takes even a 500-byte
        // record without rotating, as there is nothing to move away.
        const long wanted = static_cast<long>(limit - c.existing) + c.record_vs_room;
        // Guards the unsigned subtraction below, which would wrap to a huge length if the fixed
        // fields alone were longer than the wanted record.
        ASSERT_GE(wanted, static_cast<long>(base));
        const std::string payload(static_cast<std::size_t>(wanted) - base, 'x');
        ASSERT_EQ(record_size(payload), static_cast<std::size_t>(wanted));

        RotatingFileSink sink(path, "", limit, 5);
        sink.log(make_msg(payload));
        EXPECT_EQ(fs::exists(path + ".1"), c.rotates);
        if (c.rotates) {
            // The backup holds just the old bytes: rotation comes before the write, so the record
            // that triggered it goes whole into the new live file.
            EXPECT_EQ(size_of(path + ".1"), c.existing);
            EXPECT_EQ(size_of(path), static_cast<std::size_t>(wanted));
        } else {
            EXPECT_EQ(size_of(path), c.existing + static_cast<std::size_t>(wanted));
        }
    }
}

TEST(LogRotation, KeepsFiveBackupsAndDropsTheOldest) {
    test::TempDir dir;
    const std::string path = dir.file("commandlog.log");
    for (int i = 1; i <= 5; ++i) {
        test::write_file(path + "." + std::to_string(i), "backup" + std::to_string(i));
    }
    test::write_file(path, "live");
    RotatingFileSink sink(path, "", 50, BACKUP_COUNT);
    // The payload alone exceeds the limit of 50, so this one record rotates. The live file becomes
    // .1, backup1 moves to .2 and so on up to backup4 in .5, and the old backup5 is lost.
    sink.log(make_msg(std::string(60, 'n')));

    EXPECT_EQ(test::read_file(path + ".1"), "live");
    for (int i = 2; i <= 5; ++i) {
        EXPECT_EQ(test::read_file(path + "." + std::to_string(i)),
                  "backup" + std::to_string(i - 1));
    }
    EXPECT_FALSE(fs::exists(path + ".6"));
    EXPECT_EQ(size_of(path), record_size(std::string(60, 'n')));
}

TEST_F(LogFileTest, RotatesAtTwoMillionBytes) {
    const std::string path = dir.file("commandlog.log");
    // A file of holes: its size is what counts, not its bytes.
    test::write_file(path, "");
    // Leaves 20 bytes of room, less than the message text alone, so a single record is enough to
    // pass the limit.
    fs::resize_file(path, MAX_BYTES - 20);
    ASSERT_NE(init_logging(path), nullptr);
    KLOG_INFO("this record takes the file past two million bytes");
    EXPECT_EQ(size_of(path + ".1"), MAX_BYTES - 20);
    EXPECT_NE(test::read_file(path).find("past two million"), std::string::npos);
}

// ---- folders, names and links ----------------------------------------------------------

TEST(LogFolders, FollowThePlatformTable) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", "/home/u");
    test::ScopedEnv appdata("AppData", "C:\\Users\\u\\AppData\\Roaming");
    // Only the Windows service folder is built from this variable. The expected paths are compared
    // as plain strings, so the Windows rows can be checked on another system.
    test::ScopedEnv sysroot("SystemRoot", dir.file("win"));
    struct Case {
        const char* platform;
        const char* type;
        std::string folder;
    };
    const Case cases[] = {
        {"Linux", "ui", "/home/u/.KestrovaZEDU"},
        {"Linux", "server", "/var/log/KestrovaVPNS"},
        {"Linux", "openvpn", "/var/log/KestrovaVPNS"},
        {"Darwin", "ui", "/home/u/Library/Logs/KestrovaZEDU"},
        {"Darwin", "post_install", "/var/log/KestrovaVPNS"},
        {"FreeBSD", "ui", "/var/log/KestrovaZEDU"},
        {"OpenBSD", "server", "/var/log/KestrovaVPNS"},
        {"Windows", "ui", "C:\\Users\\u\\AppData\\Roaming\\KestrovaZEDU"},
        {"Windows", "server", dir.file("win") + "\\Logs\\KestrovaVPNS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.type);
        platform::ScopedSystemName p(c.platform);
        EXPECT_EQ(get_log_folder(c.type), c.folder);
    }
    // The trailing underscore matters: GNU compilers predefine linux as a macro in their default
    // mode.
    platform::ScopedSystemName linux_("Linux");
    EXPECT_EQ(get_ui_log_name(), "/home/u/.KestrovaZEDU/commandlog.log");
    EXPECT_EQ(get_server_log_name(), "/var/log/KestrovaVPNS/server.log");
    EXPECT_EQ(get_openvpn_log_name(), "/var/log/KestrovaVPNS/ksvopenvpn.log");
    EXPECT_EQ(get_post_install_log_name(), "/var/log/KestrovaVPNS/post_install.log");
    // Takes over from linux_ while both are alive. They are destroyed in reverse order, so the
    // name set first is also the last to be undone.
    platform::ScopedSystemName win("Windows");
    EXPECT_EQ(get_ui_log_name(), "C:\\Users\\u\\AppData\\Roaming\\KestrovaZEDU\\commandlog.log");
}

TEST(LogFolders, ServiceFolderOverrideIsUsedForEveryServiceFile) {
    set_service_log_folder_override("/srv/logs");
    EXPECT_EQ(get_openvpn_log_name(), "/srv/logs/ksvopenvpn.log");
    // The override outlives the test unless it is cleared, and later folder lookups for service
    // files would then still give /srv/logs.
    set_service_log_folder_override(std::nullopt);
    EXPECT_EQ(get_log_folder("server"), "/var/log/KestrovaVPNS");
}

TEST(LogLinks, RemoveSymlinkNeverTouchesRealFilesOrFolders) {
    test::TempDir dir;
    fs::create_directory(dir.file("realdir"));
    test::write_file(dir.file("realfile"), "x");
    fs::create_symlink(dir.file("realdir"), dir.file("link"));
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));

    remove_symlink(dir.file("realdir"));
    remove_symlink(dir.file("realfile"));
    remove_symlink(dir.file("link"));
    remove_symlink(dir.file("dangling"));
    // Nothing exists at this path, and the call has to return quietly, since an exception would
    // fail the test.
    remove_symlink(dir.file("absent"));

    EXPECT_TRUE(fs::is_directory(dir.file("realdir")));
    EXPECT_TRUE(fs::is_regular_file(dir.file("realfile")));
    // symlink_status looks at the link itself. A plain exists would follow it and report false for
    // the dangling link even if that link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("link"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.file("dangling"))));
}

TEST(LogLinks, SymlinkFailureIsReportedNotThrown) {
    test::TempDir dir;
    fs::create_directory(dir.file("server"));
    testing::internal::CaptureStdout();
    // The first argument is the target and the second the place of the link. A folder already
    // occupies that place, so creation fails with "File exists", and the folder must survive the
    // attempt.
    symlink("/var/log/KestrovaVPNS", dir.file("server"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Failed symlink(/var/log/KestrovaVPNS " + dir.file("server") + "): File exists\n");
    EXPECT_TRUE(fs::is_directory(dir.file("server")));

    symlink(dir.path(), dir.file("made"));
    EXPECT_TRUE(fs::is_symlink(dir.file("made")));
}

// ---- file modes ------------------------------------------------------------------------

unsigned mode_of(const std::string& path) {
    // Zeroed first, so a path that lstat cannot read gives mode 0 and fails the comparison. lstat
    // also reports on a link itself, not on what it points to.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the umask for the object's lifetime.
struct ScopedUmask {
    // umask returns the previous mask while setting the new one, so a single call both applies and
    // saves. The mask is shared by all threads of the process.
    explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old); }
    mode_t old;
};

TEST(LogModes, TheClientsLogIsOwnerOnlyWhateverTheUmaskAndAfterRotation) {
    // With an empty mask, a file created with ordinary permissions would come out as 0666, so 0600
    // can only come from the sink's own access setting.
    const ScopedUmask loose(0);
    test::TempDir dir;
    const std::string fresh = dir.file("fresh.log");
    const std::string older = dir.file("older.log");
    test::write_file(older, "an old line\n");
    ::chmod(older.c_str(), 0666);
    for (const std::string& path : {fresh, older}) {
        SCOPED_TRACE(path);
        RotatingFileSink sink(path, "", 200, 2, CLIENT_LOG_ACCESS);
        EXPECT_EQ(mode_of(path), 0600u);
        sink.log(make_msg(std::string(250, 'r')));  // rotates
        // The fresh file is empty at the first record and keeps it, so this second one is what
        // rotates it. For the older file it rotates once more, which leaves the first record in .1
        // and the old line in .2.
        sink.log(make_msg(std::string(250, 's')));
        EXPECT_TRUE(fs::exists(path + ".1"));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(path + ".1"), 0600u);
    }
}

TEST(LogModes, WithoutAModeANewLiveFileKeepsTheModeAndGroupOfTheOneItReplaces) {
    test::TempDir dir;
    const std::string path = dir.file("server.log");
    {
        const ScopedUmask usual(022);
        RotatingFileSink sink(path, "", 200, 2);
        EXPECT_EQ(mode_of(path), 0644u);
    }
    // An installer made it 0640 for a group.
    ::chmod(path.c_str(), 0640);
    // Root may hand the file to an arbitrary group id, but an ordinary user only to a group it
    // belongs to, so the effective group is used then.
    const gid_t group = ::geteuid() == 0 ? 4321 : ::getegid();
    ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
    // A new live file that merely followed this mask would be 0600 at most. Finding 0640 after the
    // rotation shows that the mode was carried over from the replaced file.
    const ScopedUmask strict(077);
    RotatingFileSink sink(path, "", 200, 2);
    sink.log(make_msg(std::string(250, 'r')));
    sink.log(make_msg(std::string(250, 's')));
    ASSERT_TRUE(fs::exists(path + ".1"));
    EXPECT_EQ(mode_of(path), 0640u);
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_gid, group);
}

// The client's log folder is made (one level, never its parents), owner
// only whatever the umask, and tightened again when found looser.
TEST(LogModes, TheClientsLogFolderIsOwnerOnlyWhateverTheUmask) {
    const ScopedUmask loose(0);
    test::TempDir dir;
    platform::ScopedSystemName p("Linux");
    {
        // The parent of the log folder is missing here, and the call must throw instead of
        // creating the whole chain.
        test::ScopedEnv home("HOME", dir.file("missing/parent"));
        EXPECT_THROW(audit_ksvc_log_folder(), fs::filesystem_error);
    }
    test::ScopedEnv home("HOME", dir.path());
    audit_ksvc_log_folder();
    EXPECT_TRUE(fs::is_directory(dir.file(".KestrovaZEDU")));
    EXPECT_EQ(mode_of(dir.file(".KestrovaZEDU")), 0700u);
    ::chmod(dir.file(".KestrovaZEDU").c_str(), 0755);
    audit_ksvc_log_folder();
    EXPECT_EQ(mode_of(dir.file(".KestrovaZEDU")), 0700u);
    // A link or someone else's folder is left as it is.
    fs::create_directory(dir.file("elsewhere"));
    ::chmod(dir.file("elsewhere").c_str(), 0755);
    fs::create_directory_symlink(dir.file("elsewhere"), dir.file("link"));
    // Changing the mode through the link would turn elsewhere into 0700, so the check below reads
    // the target and not the link.
    make_owner_only_folder(dir.file("link"));
    EXPECT_EQ(mode_of(dir.file("elsewhere")), 0755u);
}

// ---- a thread that outlives main ------------------------------------------------------

// Runs in the death-test child: static objects are destroyed by exit() while
// a detached thread (like a background request or a child's waiter) logs.
void exit_while_a_thread_logs(const std::string& path) {
    init_logging(path, CLIENT_LOG_ACCESS);
    // Static because the detached thread goes on using it after exit has begun. An atomic long
    // needs no destructor work, so it stays usable while other static objects are torn down.
    static std::atomic<long> logged{0};
    std::thread([] {
        for (long i = 0;; ++i) {
            KLOG_DEBUG("still here {}", i);
            // Rounds 0, 512, 1024 and 1536 come before the exit, so at least four info records are
            // written by then. The same rounds set and read the folder override, so that shared
            // state is also in use during the exit.
            if (i % 512 == 0) {
                KLOG_INFO("still logging {}", i);
                set_service_log_folder_override(std::string("/tmp/x"));
                (void)get_openvpn_log_name();
            }
            logged = i + 1;
        }
    }).detach();
    // A few rounds of both kinds of record, then the exit while it goes on.
    while (logged < 2048)
        std::this_thread::yield();
    // Runs the static destructors without stopping the detached thread, which is the overlap under
    // test.
    std::exit(0);
}

TEST(LogLifetime, AThreadStillLoggingWhileTheProcessExitsFindsTheLoggerAlive) {
    // The death-test child runs the test again from its start: the folder
    // must be one it finds too.
    static std::unique_ptr<test::TempDir> owned;
    // Only the first process creates the folder. The child inherits the variable, skips this block
    // and leaves its own pointer empty, so the parent remains the sole owner and can read the log
    // afterwards.
    if (std::getenv("KSV_LOG_LIFETIME_DIR") == nullptr) {
        owned = std::make_unique<test::TempDir>();
        ::setenv("KSV_LOG_LIFETIME_DIR", owned->path().c_str(), 1);
    }
    const std::string log = std::string(std::getenv("KSV_LOG_LIFETIME_DIR")) + "/exit.log";
    // A crash in the thread during the exit would end the child by a signal, which does not count
    // as exit code 0.
    EXPECT_EXIT(exit_while_a_thread_logs(log), ::testing::ExitedWithCode(0), "");
    EXPECT_NE(test::read_file(log).find("still logging"), std::string::npos);
}

}  // namespace
}  // namespace ksv
