// Shared by the FIPS suites: the provider listings and a Linux-layout
// OpenSSL folder with a stand-in tool.
#pragma once

#include "exec/fips_impl.h"
#include "platform/platform.h"
#include "support/captured_log.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace ksv::fips_test {

// Both providers are active here. The two version lines differ, so a test can tell which block a
// value was read from.
inline const std::string kActiveListing =
    "Providers:\n"
    "  default\n"
    "    name: OpenSSL Default Provider\n"
    "    version: 3.0.11\n"
    "    status: active\n"
    "  fips\n"
    "    name: OpenSSL FIPS Provider\n"
    "    version: 3.0.9\n"
    "    status: active\n";

// The inactive fips block comes first and an active default follows. A reader that looks for
// "status: active" anywhere in the text, not within the fips block, gets the wrong answer here.
inline const std::string kInactiveListing =
    "Providers:\n"
    "  fips\n"
    "    name: OpenSSL FIPS Provider\n"
    "    status: inactive\n"
    "  default\n"
    "    name: OpenSSL Default Provider\n"
    "    status: active\n";

// A Linux-layout OpenSSL folder in a temporary folder: module, configuration
// and a stand-in tool that records its arguments and environment and prints
// listing.txt.
class FipsFolder {
  public:
    // The folders come first because each later write goes below bin(). The script finds its
    // folder from $0, so it needs no path written into it.
    FipsFolder() {
        std::filesystem::create_directories(bin() + "/ossl-modules");
        test::write_file(bin() + "/ossl-modules/fips.so", "module");
        test::write_file(bin() + "/openssl.cnf", ".include fipsmodule.cnf\n");
        test::write_file(tool(),
                         "#!/bin/sh\n"
                         "here=$(dirname \"$0\")\n"
                         "{ echo \"args=$*\"; echo \"OPENSSL_CONF=$OPENSSL_CONF\";"
                         " echo \"OPENSSL_MODULES=$OPENSSL_MODULES\";"
                         " echo \"OPENSSL_CONF_INCLUDE=$OPENSSL_CONF_INCLUDE\";"
                         " echo \"LD_LIBRARY_PATH=$LD_LIBRARY_PATH\"; } > \"$here/seen.txt\"\n"
                         "cat \"$here/listing.txt\"\n");
        ::chmod(tool().c_str(), 0755);
        listing(kActiveListing);
        ksv::fips_testing::set_linux_bin_dir(bin());
    }
    // This body runs before dir is destroyed, so the override is gone before the folder it names.
    ~FipsFolder() { ksv::fips_testing::set_linux_bin_dir(std::nullopt); }
    FipsFolder(const FipsFolder&) = delete;
    FipsFolder& operator=(const FipsFolder&) = delete;

    std::string bin() const { return dir.file("KSVC_bin"); }
    std::string tool() const { return bin() + "/openssl"; }
    // The script reads listing.txt at each run, so a test can change the answer between two runs.
    void listing(const std::string& text) const { test::write_file(bin() + "/listing.txt", text); }
    // Each run overwrites seen.txt, so this gives the latest call alone.
    std::string seen() const { return test::read_file(bin() + "/seen.txt"); }

    test::TempDir dir;
};

class FipsTest : public ::testing::Test {
  protected:
    // Clears lines logged by earlier tests in the same process, which would otherwise satisfy or
    // break this test's log checks.
    void SetUp() override { test::captured_log().clear(); }
    platform::ScopedSystemName linux_{"Linux"};
};

}  // namespace ksv::fips_test
