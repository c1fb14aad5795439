// A private installation for the listener and start-up suites: the build
// folder's test certificates (scripts/make-certs.sh, made once and shared
// with the service suites) and the installation settings naming them, a
// fresh HOME (settings store), XDG_RUNTIME_DIR (the client's working
// certificate files) and TMPDIR (client-authentication files), the process
// role "ui" and a log file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/log.h"
#include "service/service_fixture.h"
#include "settings/classes.h"
#include "support/test_support.h"

namespace ksv::test {

struct ListenerInstall {
    std::string root;
    std::string certs;  // legacy-ca.crt, service-ca.crt, ... and install.conf (shared, read-only)
    std::string home;
    std::string runtime;  // XDG_RUNTIME_DIR: the "ui" role's working files
    std::string tmp;      // TMPDIR: client-authentication files
    std::string log;      // the "zedu" log file
};

// Made once per test process.
inline const ListenerInstall& listener_install() {
    static const ListenerInstall install = [] {
        static TempDir dir;
        ListenerInstall i;
        i.root = dir.path();
        i.certs = test_cert_dir();
        i.home = dir.file("home");
        i.runtime = dir.file("run");
        i.tmp = dir.file("tmp");
        i.log = dir.file("client.log");
        for (const auto& d : {i.home, i.runtime, i.tmp}) {
            std::filesystem::create_directories(d);
            ::chmod(d.c_str(), 0700);
        }
        ::setenv("KESTROVA_INSTALL_CONF", (i.certs + "/install.conf").c_str(), 1);
        ::setenv("HOME", i.home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", i.runtime.c_str(), 1);
        ::setenv("TMPDIR", i.tmp.c_str(), 1);
        init_logging(i.log);
        zedu()->set_level(spdlog::level::debug);
        AppRole::instance().set_role("ui");
        return i;
    }();
    return install;
}

}  // namespace ksv::test
