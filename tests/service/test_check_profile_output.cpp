// The operator's `kestrova-vpn-service --check-profile FILE` on hostile
// files: what it prints cannot rewrite the terminal, and it reads no more
// than the service itself would take.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/command_server.h"
#include "support/test_support.h"

namespace ksv {
namespace {

const std::string& service_program() {
    static const std::string path = test::binary_dir() + "/service/kestrova-vpn-service";
    return path;
}

bool has_control_bytes(const std::string& text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n') || u == 0x7F) {
            return true;
        }
    }
    return false;
}

TEST(CheckProfileOutput, RefusedLinesAndTheFileNameAreEscaped) {
    ASSERT_TRUE(std::filesystem::exists(service_program())) << service_program();
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string file;  // name inside the folder
        std::string content;
        std::string shown;  // what follows "not allowed:\n"
    };
    const std::vector<Case> cases = {
        // Erases its own line and writes a verdict over the one above.
        {"escape sequences", "esc.ovpn", "client\nup /x\x1b[2K\x1b[1Aaccepted: esc.ovpn\n",
         "up /x\\x1b[2K\\x1b[1Aaccepted: esc.ovpn\n"},
        // The same as an 8-bit control, and text shown right to left.
        {"C1 control", "c1.ovpn",
         "client\nup /z\xc2\x9b"
         "2K\n",
         "up /z\\xc2\\x9b2K\n"},
        {"direction override", "bidi.ovpn",
         "client\nup /\xe2\x80\xae"
         "evil\n",
         "up /\\xe2\\x80\\xaeevil\n"},
        {"bell and backspace", "bs.ovpn", "client\nplugin x\x07\x08\x08\n",
         "plugin x\\x07\\x08\\x08\n"},
        {"CR LF line ends", "crlf.ovpn", "client\r\nup /x.sh\r\nverb 3\r\n", "up /x.sh\n"},
        {"no final line break", "last.ovpn", "client\nscript-security 2", "script-security 2\n"},
        {"name with an escape", "n\x1b]0;title\x07.ovpn", "client\nup /y\n", "up /y\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.file(c.file);
        test::write_file(file, c.content);
        const auto [rc, out] =
            test::run_program({service_program(), "--check-profile", file}, true);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_FALSE(has_control_bytes(out)) << out;
        const auto at = out.find("not allowed:\n");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at + 13), c.shown);
        EXPECT_EQ(out.rfind("refused: ", 0), 0u) << out;
    }
}

TEST(CheckProfileOutput, AFileAboveTheServicesBodyLimitIsRefusedUnread) {
    test::TempDir dir;
    // 300 MB that take no room: a sparse file.
    const std::string huge = dir.file("huge.ovpn");
    test::write_file(huge, "client\n");
    ASSERT_EQ(::truncate(huge.c_str(), 300L * 1024 * 1024), 0);
    const std::string just_over = dir.file("over.ovpn");
    test::write_file(just_over, std::string(MAX_REQUEST_BODY + 1, '\n'));
    for (const auto& file : {huge, just_over}) {
        SCOPED_TRACE(file);
        const auto [rc, out] =
            test::run_program({service_program(), "--check-profile", file}, true);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, "refused: " + file + "\nnot allowed: the file is larger than " +
                           std::to_string(MAX_REQUEST_BODY) +
                           " bytes, the most the service takes\n");
    }
    // At the limit it is screened as usual.
    const std::string at_limit = dir.file("limit.ovpn");
    test::write_file(at_limit, "client\n" + std::string(MAX_REQUEST_BODY - 7, '\n'));
    const auto [rc, out] = test::run_program({service_program(), "--check-profile", at_limit});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "accepted: " + at_limit + "\n");
}

TEST(CheckProfileOutput, WhatIsNoRegularFileIsNotRead) {
    test::TempDir dir;
    const std::string fifo = dir.file("pipe.ovpn");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO nobody writes to would block a plain read for ever.
    for (const std::string& file : {fifo, std::string("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(file);
        const auto [rc, out] =
            test::run_program({service_program(), "--check-profile", file}, true);
        EXPECT_EQ(rc, 2) << out;
        EXPECT_EQ(out.rfind("cannot read " + file + ": ", 0), 0u) << out;
    }
}

}  // namespace
}  // namespace ksv
