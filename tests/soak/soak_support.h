// Helpers of the soak suites: counts from the environment, resident memory
// from /proc, and a raw loopback client that can send a request in pieces
// (a slow sender), stop half-way (a truncated request) and speak TLS with
// any client certificate or none.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ksv::test {

// A positive count from the environment variable `name`, else `fallback`.
int soak_count(const char* name, int fallback);

// VmRSS of the process in kilobytes (0 when it cannot be read).
long resident_kb(pid_t pid);
// Threads of the process (0 when it cannot be read).
long thread_count(pid_t pid);

// Expects flat memory: VmRSS grew from rss_warm to rss_end (kB) by less than
// a leak of one 256-byte allocation per request after the warm-up would add,
// with at least 2 MB of slack. Under AddressSanitizer the processes grow
// while the normal build stays flat: the sanitizer's own records and caches
// (its store of allocation stacks alone about 2 MB of it). Measured on
// 2027-01-04 over the service soak's 18,000 requests after the warm-up: 12.3
// to 13.0 MB there (the old fixed 8 MB allowance failed one of five runs on
// fifteen cores), against 0.02 to 0.09 MB in the normal build. So
// 1.5 kB a request, at least 8 MB, more are allowed there (about twice what
// was seen); the normal build's run of the same test keeps the strict bound,
// and the sanitizer's leak check at exit finds what leaks.
void expect_flat_memory(long rss_warm, long rss_end, int requests_after_warm_up);

// Runs one(i) for every i in [0, total) on `senders` threads, in two phases:
// [0, warm_up), then between() on the calling thread while the senders wait,
// then [warm_up, total). The same threads serve both phases, so that the
// second one makes no new threads (whose stacks and caches would count as
// growth).
void run_in_two_phases(int senders, int warm_up, int total, const std::function<void(int)>& one,
                       const std::function<void()>& between);

// A client TLS context that verifies the service against the test CA and
// presents cert/key (none when empty).
SSL_CTX* make_client_context(const std::string& ca_file, const std::string& cert,
                             const std::string& key);

struct RawRequest {
    std::vector<std::string> pieces;   // written one after the other
    std::chrono::milliseconds gap{0};  // pause between two pieces
    bool half_close = false;           // end the sending side after the last piece
};

// Connects to 127.0.0.1:port (over TLS when ctx is not null), sends the
// request and reads until the peer closes or `limit` of silence passes.
std::string raw_exchange(int port, SSL_CTX* ctx, const RawRequest& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// Status code of an HTTP answer, 0 without a status line.
int http_status(const std::string& reply);
// Body of an HTTP answer (after the blank line); "<none>" without a status line.
std::string http_body(const std::string& reply);

}  // namespace ksv::test
