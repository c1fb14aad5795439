// The sign-in payload the browser page posts to the client's listener: any
// bytes as the (already once decoded) request path. Decoding must give either
// a readable triple or the unreadable answer, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "controller/saml.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path(reinterpret_cast<const char*>(data), size);
    const ksv::SAMLCredentials creds = ksv::extract_key_from_data(path);
    // What becomes the two lines of OpenVPN's credential file cannot carry a
    // line of its own. (A payload without e-mail or token may still name a
    // profile attribute; the sign-in then stops as unreadable.)
    const auto one_line = [](const std::string& part) {
        return part.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
    };
    ksv::fuzz::check(one_line(creds.profile_attr));
    if (creds.email) {
        ksv::fuzz::check(one_line(*creds.email));
    }
    if (creds.token) {
        ksv::fuzz::check(one_line(*creds.token));
    }
    (void)ksv::percent_decode(path);
    return 0;
}
