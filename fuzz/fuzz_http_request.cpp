// Bytes as any local process may send them to the client's callback
// listener, read by its own HTTP request parser: each input, whole and cut
// in two, must parse to "more", a complete request within the limits, or
// one of the parser's refusals.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/loopback_server.h"

namespace {

void check_parse(std::string_view data, const ksv::LoopbackServerLimits& limits) {
    const ksv::HttpParse parsed = ksv::parse_http_request(data, limits);
    using State = ksv::HttpParse::State;
    switch (parsed.state) {
        case State::Error:
            ksv::fuzz::check(parsed.error_status == 400 || parsed.error_status == 413 ||
                             parsed.error_status == 414 || parsed.error_status == 431);
            break;
        case State::Complete: {
            const ksv::HttpRequest& r = parsed.request;
            ksv::fuzz::check(!r.method.empty());
            ksv::fuzz::check(r.target.size() <= limits.uri_max);
            ksv::fuzz::check(r.headers.size() <= limits.header_fields_max);
            ksv::fuzz::check(r.body.size() <= limits.body_max);
            ksv::fuzz::check(r.path.size() <= r.target.size());
            for (const auto& [name, value] : r.headers) {
                for (const char c : name) {
                    ksv::fuzz::check(!(c >= 'A' && c <= 'Z'));
                }
                (void)value;
            }
            // The answer to it is well formed whatever it carried.
            ksv::HttpResponse answer;
            answer.body = r.body;
            const std::string bytes = ksv::serialize_http_response(answer, r.method == "HEAD");
            ksv::fuzz::check(bytes.find("\r\n\r\n") != std::string::npos);
            break;
        }
        case State::NeedMore:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ksv::LoopbackServerLimits limits;
    check_parse(bytes, limits);
    check_parse(bytes.substr(0, size / 2), limits);
    // Small limits reach every refusal with short inputs.
    limits.uri_max = 64;
    limits.head_max = 256;
    limits.header_fields_max = 4;
    limits.body_max = 32;
    check_parse(bytes, limits);
    return 0;
}
