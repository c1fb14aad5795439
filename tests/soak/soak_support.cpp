/*
 * Measures a process through /proc, spreads numbered calls over threads, and exchanges raw bytes
 * with a loopback port, plain or over TLS. A soak run takes a memory reading in the pause between
 * the two phases and another at the end, and the difference is held against a limit that grows
 * with the request count. Failures come back as values: 0 for an unreadable figure, an empty reply
 * for an exchange that got nothing.
 */
#include "soak_support.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace ksv::test {

int soak_count(const char* name, int fallback) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
        // atoi yields 0 for text without a leading number, so such text, zero and negatives all
        // end at the fallback; "12x" counts as 12.
        const int n = std::atoi(v);
        if (n > 0) {
            return n;
        }
    }
    return fallback;
}

namespace {

long status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon keeps a field from matching a longer name that begins the same way. atol then
        // skips the padding and stops before the unit.
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return 0;
}

}  // namespace

long resident_kb(pid_t pid) {
    return status_field(pid, "VmRSS");
}

long thread_count(pid_t pid) {
    return status_field(pid, "Threads");
}

void run_in_two_phases(int senders, int warm_up, int total, const std::function<void(int)>& one,
                       const std::function<void()>& between) {
    std::atomic<int> first{0};
    // A second counter is needed because each sender overshoots the first one by one as it leaves
    // its loop: with 8 senders and a warm-up of 1000, it ends at 1008.
    std::atomic<int> second{warm_up};
    std::mutex mutex;
    std::condition_variable cond;
    int waiting = 0;
    bool released = false;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&] {
            for (int i = first++; i < warm_up; i = first++) {
                one(i);
            }
            {
                std::unique_lock lock(mutex);
                // A sender counts itself only after its last warm-up call has returned, so
                // between() sees no call still running.
                ++waiting;
                // Senders and the calling thread wait on the same condition, so notify_one could
                // wake another sender and leave the caller asleep.
                cond.notify_all();
                cond.wait(lock, [&] { return released; });
            }
            for (int i = second++; i < total; i = second++) {
                one(i);
            }
        });
    }
    {
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return waiting == senders; });
    }
    between();
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so that a sender cannot miss the wake-up between testing the flag
        // and going to sleep.
        released = true;
    }
    cond.notify_all();
    for (auto& t : threads) {
        t.join();
    }
}

// The caller owns the context and frees it; raw_exchange only borrows it.
SSL_CTX* make_client_context(const std::string& ca_file, const std::string& cert,
                             const std::string& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!cert.empty()) {
        SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    }
    return ctx;
}

std::string raw_exchange(int port, SSL_CTX* ctx, const RawRequest& request,
                         std::chrono::milliseconds limit) {
    std::string reply;
    const int fd = connect_loopback(port, limit);
    if (fd < 0) {
        return reply;
    }
    SSL* ssl = nullptr;
    bool ok = true;
    if (ctx != nullptr) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
    }
    for (std::size_t i = 0; ok && i < request.pieces.size(); ++i) {
        // The pause comes before the test for an empty piece, so an empty piece after the first
        // adds a pause without sending anything.
        if (i > 0 && request.gap.count() > 0) {
            std::this_thread::sleep_for(request.gap);
        }
        const std::string& piece = request.pieces[i];
        // SSL_write reports zero bytes as a failure, which would stop the remaining pieces.
        if (piece.empty()) {
            continue;
        }
        if (ssl != nullptr) {
            ok = SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) > 0;
        } else {
            std::size_t done = 0;
            // send may take only part of a piece, so the rest is offered again.
            while (ok && done < piece.size()) {
                const ssize_t n =
                    ::send(fd, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
                ok = n > 0;
                done += n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        }
    }
    if (ok && request.half_close) {
        if (ssl != nullptr) {
            // The TLS closing alert has to leave before the socket's sending side is shut.
            SSL_shutdown(ssl);
        }
        ::shutdown(fd, SHUT_WR);
    }
    // Read even after a failed write: a refusal may have been sent before.
    char buf[4096];
    if (ssl != nullptr) {
        int n = 0;
        while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
        // SSL_free leaves a descriptor given by SSL_set_fd open, hence the separate close below.
        SSL_free(ssl);
    } else {
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    // OpenSSL's error queue belongs to the thread, and a sender thread runs many exchanges;
    // leftovers would blur the result of a later call.
    ERR_clear_error();
    ::close(fd);
    return reply;
}

int http_status(const std::string& reply) {
    // "HTTP/1.1 200" is 12 characters long, with the code at offset 9.
    if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) {
        return 0;
    }
    return std::atoi(reply.substr(9, 3).c_str());
}

std::string http_body(const std::string& reply) {
    if (reply.rfind("HTTP/1.", 0) != 0) {
        return "<none>";
    }
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

#if defined(__SANITIZE_ADDRESS__)
#define KSV_SOAK_SUPPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSV_SOAK_SUPPORT_ASAN 1
#endif
#endif

void expect_flat_memory(long rss_warm, long rss_end, int requests_after_warm_up) {
#ifdef KSV_SOAK_SUPPORT_ASAN
    const long sanitizer_kb = std::max(8192L, static_cast<long>(requests_after_warm_up) * 3 / 2);
#else
    const long sanitizer_kb = 0;
#endif
    // 18,000 requests allow 4500 kB; up to 8192 requests the 2048 kB floor applies. The sanitizer
    // build adds 27,000 kB to the former.
    const long allowed_kb =
        std::max(2048L, static_cast<long>(requests_after_warm_up) * 256 / 1024) + sanitizer_kb;
    EXPECT_GT(rss_warm, 0);
    EXPECT_LE(rss_end - rss_warm, allowed_kb)
        << "VmRSS grew from " << rss_warm << " kB to " << rss_end << " kB";
}

}  // namespace ksv::test
