// The sign-in payload the browser page posts to the client's listener: any
// bytes as the (already once decoded) request path. Decoding must give either
// a readable triple or the unreadable answer, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/servervpn.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const ksv::SAMLCredentials creds = ksv::extract_key_from_data(path);
    if (!creds.email && !creds.token) {
        // An unreadable payload carries no profile attribute either.
        ksv::fuzz::check(creds.profile_attr.empty());
    }
    if (creds.email && creds.token) {
        // What becomes the two lines of OpenVPN's credential file cannot
        // carry a line of its own.
        for (const std::string* part : {&*creds.email, &*creds.token, &creds.profile_attr}) {
            ksv::fuzz::check(part->find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
        }
    }
    (void)ksv::percent_decode(path);
    return 0;
}
