// Windows start-up: the old "server" link is removed before the command
// service is asked to make it again (the service cannot replace a link).
#include "app/startup.h"
#include "controller/servervpn.h"
#include "log/log.h"
#include "platform/platform.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs win_symlink_server_log on real folders and links in a temporary directory, with the system
// name set to Windows. The fake sender notes, at the moment of each request, whether something
// still sits at the link path, so the recorded list shows afterwards if the removal came first.
// Each test prepares that path differently: a link, a real folder or nothing.
struct Request {
    std::string operation;
    nlohmann::json args;
    bool link_still_there;
};

class WinServerLink : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(client);
        fs::create_directory(service);
    }
    // Records each request and whether the old link was still there then.
    ksv::ServiceSender sender() {
        return [this](const ksv::ServiceCall& call) -> std::optional<int> {
            // symlink_status looks at the link itself. A plain exists() would follow it and call a
            // link with a missing target gone.
            requests.push_back({call.operation, call.args, fs::exists(fs::symlink_status(link))});
            return -1;
        };
    }

    // Must stay the first member: the paths below are built from it in declaration order.
    ksv::test::TempDir dir;
    std::string client = dir.file("KestrovaZEDU");
    std::string service = dir.file("KestrovaVPNS");
    std::string link = client + "/server";
    std::vector<Request> requests;
    ksv::platform::ScopedSystemName windows{"Windows"};
};

TEST_F(WinServerLink, StaleLinkIsRemovedBeforeTheServiceIsAsked) {
    fs::create_directory(dir.file("old-target"));
    fs::create_directory_symlink(dir.file("old-target"), link);
    ksv::win_symlink_server_log(link, client, sender());
    // An ASSERT, because the checks below index requests[0].
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].operation, "symlink");
    EXPECT_EQ(requests[0].args, nlohmann::json::array({client}));
    EXPECT_FALSE(requests[0].link_still_there);
    EXPECT_TRUE(fs::is_directory(dir.file("old-target")));  // the target is untouched
}

TEST_F(WinServerLink, ARealFolderNamedServerIsLeftAlone) {
    fs::create_directory(link);
    // The file inside shows that the folder was neither emptied nor made anew.
    ksv::test::write_file(link + "/keep.log", "x");
    ksv::win_symlink_server_log(link, client, sender());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].link_still_there);
    EXPECT_EQ(ksv::test::read_file(link + "/keep.log"), "x");
}

TEST_F(WinServerLink, WithoutAnOldLinkTheServiceIsAskedAtOnce) {
    ksv::win_symlink_server_log(link, client, sender());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].link_still_there);
}

}  // namespace
