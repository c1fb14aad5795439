// Client-supplied values in the service's log lines.
#include "exec/log_text.h"

#include "log/log.h"
#include "log/log_sinks.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using ksv::log_json;
using nlohmann::json;

namespace {

TEST(LogText, JsonValuesAreNeverSerialisedWhole) {
    json deep = json::array();
    json* at = &deep;
    // Each pass puts one empty array into the innermost one and steps into it, so the nest ends
    // 1001 levels deep while the outermost array still holds a single element, the 1 expected
    // below.
    for (int i = 0; i < 1000; ++i) {
        at->push_back(json::array());
        at = &at->back();
    }
    EXPECT_EQ(log_json(deep), "<array of 1>");
    EXPECT_EQ(log_json(json{{"a", 1}, {"b", 2}}), "<object of 2>");
    EXPECT_EQ(log_json(json(std::string(5000, 'x'))), std::string(120, 'x') + "...(5000 bytes)");
    // The newline must come out as a backslash and an n, so a client's string cannot break a log
    // record into two lines.
    EXPECT_EQ(log_json(json("a\nb")), "a\\nb");
    EXPECT_EQ(log_json(json(10001)), "10001");
    EXPECT_EQ(log_json(json(nullptr)), "null");
    EXPECT_EQ(log_json(json(true)), "true");
    EXPECT_EQ(log_json(json(1.5)), "1.5");
}

// Uses lstat, so a symlink would report its own mode; a missing path records a failure and gives
// 0.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The service's log files and folder get their mode whatever the umask
// (the systemd unit's is 0077), rotation and old backups included.
TEST(ServiceLogAccess, FolderAndEveryLogFileGetTheirModeWhateverTheUmask) {
    ksv::test::TempDir tmp;
    const std::string folder = tmp.file("KestrovaVPNS");
    // Under this umask a plain create asking for 0750 would end as 0700, and 0640 as 0600, so the
    // group bits expected below need an explicit mode change.
    const mode_t old_umask = ::umask(077);
    ksv::LogFileAccess access;
    access.gid = ::getegid();
    ksv::set_service_log_folder_override(folder);
    ksv::set_service_log_access(access);
    ksv::audit_local_backend_log_folder();
    EXPECT_EQ(mode_of(folder), 0750u);
    ::chmod(folder.c_str(), 0777);
    ksv::audit_local_backend_log_folder();
    EXPECT_EQ(mode_of(folder), 0750u);

    const std::string log = folder + "/server.log";
    ksv::test::write_file(log + ".3", "old backup\n");
    ::chmod((log + ".3").c_str(), 0644);
    {
        ksv::RotatingFileSink sink(log, "", 300, 5, access);
        // Twenty texts of 23 characters make at least 460 bytes, more than the 300 given to the
        // sink.
        for (int i = 0; i < 20; ++i) {
            sink.log(spdlog::details::log_msg(spdlog::source_loc{"a.cpp", 1, "f"}, "zedu",
                                              spdlog::level::info, "a record of some length"));
        }
    }
    ::umask(old_umask);
    ASSERT_TRUE(std::filesystem::exists(log + ".1"));
    for (const std::string& f : {log, log + ".1", log + ".2", log + ".3"}) {
        EXPECT_EQ(mode_of(f), 0640u) << f;
    }
    // A link standing at the folder's place is refused, never followed.
    std::filesystem::rename(folder, tmp.file("real"));
    std::filesystem::create_directory_symlink(tmp.file("real"), folder);
    ::chmod(tmp.file("real").c_str(), 0755);
    EXPECT_THROW(ksv::audit_local_backend_log_folder(), std::filesystem::filesystem_error);
    // 0755 differs from the folder's 0750, so a mode change made through the link would show here.
    EXPECT_EQ(mode_of(tmp.file("real")), 0755u);
    ksv::set_service_log_access(std::nullopt);
    ksv::set_service_log_folder_override(std::nullopt);
}

}  // namespace
