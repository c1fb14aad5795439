/*
 * Runs a small HTTP/1.x server, plain or TLS, on one thread around poll(). Each connection moves
 * forward through a chain of states: handshake, reading, waiting for the handler, writing,
 * lingering, closed; step() drives it as far as the socket allows. Asynchronous handlers may
 * answer from other threads, but they reach the loop solely through the mailbox and a wake pipe,
 * so the connections themselves need no lock. Accepted connections are counted against the user
 * who owns the far end, and each state has a deadline or, while the handler works, none. bind() or
 * adopt() must supply the listening socket before serve() can accept connections.
 */
#include "http/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "http/peer_owner.h"
#include "log/log.h"

namespace ksv {

namespace {

using Clock = std::chrono::steady_clock;

// The size of the stack buffers for reading. 16 KiB is also the largest plaintext of one TLS
// record, so a single SSL_read can take a whole record.
constexpr std::size_t READ_BLOCK = 16 * 1024;
// Unread input drained after the answer before the connection is closed anyway.
constexpr std::size_t LINGER_DRAIN_MAX = 256 * 1024;
// A summary of closed and refused connections goes to the log at most this often.
constexpr auto REPORT_INTERVAL = std::chrono::seconds(10);
// Most connections accepted in one round before their owners are looked up.
constexpr std::size_t ACCEPT_ROUND = 256;
// After running out of descriptors, accepting pauses this long.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

// A status outside this table keeps its number and gets the general phrase: a handler's 404 goes
// out as "404 Error".
const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) {
        return true;
    }
    // strchr also finds the terminating zero of its string, so a zero byte would pass as a token
    // character without the second test.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// True when text holds a byte below 0x20 or 0x7F. Bytes from 0x80 up pass; the cast to unsigned
// keeps them from looking negative and so smaller than 0x20.
bool has_control(std::string_view text, bool allow_tab) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !(allow_tab && c == '\t')) || u == 0x7F) {
            return true;
        }
    }
    return false;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// Builds the result for a request that cannot be accepted. The status is what step_read sends back
// to the client before it closes.
HttpParse fail(int status) {
    HttpParse p;
    p.state = HttpParse::State::Error;
    p.error_status = status;
    return p;
}

// One line from data at pos (without its CR LF or LF); nullopt when the
// line is not complete yet. pos moves past the line.
std::optional<std::string_view> next_line(std::string_view data, std::size_t& pos) {
    const auto nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
        return std::nullopt;
    }
    // In "GET / HTTP/1.1\r\nHost: a" the LF is at 15, so the line is the 14 bytes before the CR
    // and pos becomes 16.
    std::string_view line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    pos = nl + 1;
    return line;
}

}  // namespace

// Names are stored in lower case by the parser and compared exactly, so lower_name must be lower
// case too. With a repeated field the first one wins. The pointer leads into headers and holds
// while they are unchanged.
const std::string* HttpRequest::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) {
            return &value;
        }
    }
    return nullptr;
}

// Lets a caller notice a field that was sent more than once, which header() would hide.
std::size_t HttpRequest::header_count(std::string_view lower_name) const {
    std::size_t n = 0;
    for (const auto& field : headers) {
        n += field.first == lower_name ? 1 : 0;
    }
    return n;
}

HttpParse parse_http_head(std::string_view data, const LoopbackServerLimits& limits) {
    // The head ends with an empty line.
    std::size_t body_start = std::string_view::npos;
    // Looks for a line feed followed directly by another line end, with or without a CR. Mixed
    // line endings are accepted. body_start becomes the offset just after the empty line, which is
    // where a body would begin.
    for (std::size_t nl = data.find('\n'); nl != std::string_view::npos;
         nl = data.find('\n', nl + 1)) {
        if (nl + 1 < data.size() && data[nl + 1] == '\n') {
            body_start = nl + 2;
            break;
        }
        if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') {
            body_start = nl + 3;
            break;
        }
        if (nl == 1 && data[0] == '\r') {
            body_start = nl + 1;  // an empty request line
            break;
        }
    }
    // The head is not whole yet. Over-long input is refused already here, so a client cannot make
    // the buffer grow without limit by leaving out the empty line.
    if (body_start == std::string_view::npos) {
        const auto first_nl = data.find('\n');
        const std::size_t line_length = first_nl == std::string_view::npos ? data.size() : first_nl;
        // The target is not cut out yet, so the whole line is measured. The extra 64 bytes leave
        // room for what surrounds the target: "OPTIONS " and " HTTP/1.1" together take 17.
        if (line_length > limits.uri_max + 64) {
            return fail(414);
        }
        if (data.size() > limits.head_max + limits.uri_max) {
            return fail(431);
        }
        // The default state is neither Complete nor Error and asks the caller for more data.
        return HttpParse{};
    }

    std::size_t pos = 0;
    // Dereferencing is allowed here because a head end was found, so there is at least one line
    // feed.
    const std::string_view request_line = *next_line(data, pos);
    // Cutting at the first and last space leaves extra spaces inside the target, where they are
    // refused below. In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, and the target is the 10
    // - 3 - 1 = 6 bytes "/a?b=1".
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space) {
        return fail(400);
    }
    HttpRequest request;
    const std::string_view method = request_line.substr(0, first_space);
    const std::string_view target =
        request_line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = request_line.substr(last_space + 1);
    static const char* const known[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                        "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    if (std::none_of(std::begin(known), std::end(known),
                     [&](const char* m) { return method == m; })) {
        return fail(400);
    }
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return fail(400);
    }
    if (target.size() > limits.uri_max) {
        return fail(414);
    }
    // Only the origin form, a path from "/", is taken. Absolute URLs, "*" and the host:port of
    // CONNECT end in 400, even though their methods are known.
    if (target.empty() || target.front() != '/' || target.find(' ') != std::string_view::npos ||
        has_control(target, false)) {
        return fail(400);
    }
    request.method = std::string(method);
    request.target = std::string(target);
    const auto question = target.find('?');
    // Without a question mark find() gives npos, and substr then takes the whole target as the
    // path. "/a?b=1" gives the path "/a" and the query "b=1". Nothing is percent-decoded here.
    request.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) {
        request.query = std::string(target.substr(question + 1));
        if (request.query.find('?') != std::string::npos) {
            return fail(400);
        }
    }
    // Measures the header fields with their line ends, without the text of the request line, which
    // has its own limit above.
    if (body_start - request_line.size() > limits.head_max) {
        return fail(431);
    }

    while (pos < body_start) {
        const auto line = next_line(data, pos);
        if (!line || line->empty()) {
            break;
        }
        if (line->front() == ' ' || line->front() == '\t') {
            return fail(400);  // a folded line
        }
        const auto colon = line->find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return fail(400);
        }
        const std::string_view name = line->substr(0, colon);
        // A blank before the colon is no token character, so "Host : x" is refused rather than
        // read as a field named "host ".
        if (!std::all_of(name.begin(), name.end(), is_token_char)) {
            return fail(400);
        }
        const std::string_view value = trim_blanks(line->substr(colon + 1));
        // Tabs may stand inside a value. A CR in the middle of a line is a control character and
        // is refused, since next_line strips just the one at the end.
        if (has_control(value, true)) {
            return fail(400);
        }
        if (request.headers.size() >= limits.header_fields_max) {
            return fail(431);
        }
        // Repeated fields are kept as separate entries in the order they came.
        request.headers.emplace_back(lower(name), std::string(value));
    }

    HttpParse done;
    done.state = HttpParse::State::Complete;
    done.body_start = body_start;
    done.request = std::move(request);
    return done;
}

// Parses the head and, for POST, the body. It starts from the first byte at each call, so
// step_read calls it just when there is enough input for a new result.
HttpParse parse_http_request(std::string_view data, const LoopbackServerLimits& limits) {
    HttpParse head = parse_http_head(data, limits);
    if (head.state != HttpParse::State::Complete || head.request.method != "POST") {
        return head;  // any body of another method is left unread
    }
    HttpRequest& request = head.request;
    const std::size_t body_start = head.body_start;
    if (request.header("transfer-encoding") != nullptr) {
        // Only bodies with a length are taken: the sign-in page never sends
        // anything else, and a chunked body would have to be parsed anew
        // with every piece that trickles in.
        return fail(400);
    }
    std::optional<std::size_t> length;
    for (const auto& [name, value] : request.headers) {
        if (name != "content-length") {
            continue;
        }
        // 18 digits stay below the limit of a 64-bit number, so stoull cannot overflow. Signs,
        // blanks and lists such as "5, 5" are no digits and are refused.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
            return fail(400);
        }
        const std::size_t v = std::stoull(value);
        // Several Content-Length fields are accepted as long as they agree. Differing ones would
        // leave the end of the body open to interpretation.
        if (length && *length != v) {
            return fail(400);
        }
        length = v;
    }
    if (length) {
        // Checked before the sum below, so body_start + *length is formed from a bounded length,
        // and an oversized body is refused before it is awaited.
        if (*length > limits.body_max) {
            return fail(413);
        }
        if (data.size() - body_start < *length) {
            HttpParse more;
            // Tells the reader how much input to collect before it parses again. With a head of
            // 100 bytes, a length of 50 and 120 bytes received, need_total is 150.
            more.need_total = body_start + *length;
            more.body_start = body_start;
            return more;
        }
        request.body = std::string(data.substr(body_start, *length));
    }
    // A POST without Content-Length is complete with an empty body. Bytes beyond the body are
    // ignored, as one connection serves one request.
    return head;
}

// For a HEAD request Content-Length still tells the size of the body, but the body is left out.
// The header fields of the response go out as given, so they must not repeat the length and
// connection fields written here.
std::string serialize_http_response(const HttpResponse& response, bool head_request) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    if (!response.content_type.empty()) {
        out += "Content-Type: " + response.content_type + "\r\n";
    }
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!head_request) {
        out += response.body;
    }
    return out;
}

// ---- the server ---------------------------------------------------------------------------

struct LoopbackServer::Connection {
    // Handshake occurs with TLS alone; a plain connection starts in Reading. A Closed connection
    // stays in the list until serve() removes it at the start of a round, so references and poll
    // positions hold meanwhile.
    enum class State {
        Handshake,
        Reading,
        Waiting,  // the whole request is with the handler; no input is read
        Writing,
        Lingering,
        Closed
    } state = State::Reading;
    // Workers name a connection by this number instead of a pointer, because it may be gone by the
    // time they answer.
    std::uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    // The SSL object holds a pointer to this member, so a Connection must stay at its address.
    // That is why connections are kept behind unique_ptr.
    TlsPeerInfo tls_info;
    bool wants_write = false;  // TLS needs the socket writable to go on
    bool handshake_done = false;
    std::string in;
    std::string out;
    // How much of out has been sent; a partial write goes on from here.
    std::size_t out_pos = 0;
    std::size_t drained = 0;
    // Reading: how far the end of the head was looked for, where the first
    // line ends, and how many bytes the request needs once its head is known.
    std::size_t scanned = 0;
    // npos until the first line feed has arrived.
    std::size_t first_line_end = std::string::npos;
    bool head_complete = false;
    std::size_t need_total = 0;
    // With an on_head hook: the head was judged, and the request it begins.
    bool head_judged = false;
    HttpRequest judged_head;
    std::size_t body_start = 0;
    std::size_t body_length = 0;
    // The time limit of the current state and the one serve() checks. The two below are fixed at
    // admission, and deadline is set from them until the request is read.
    Clock::time_point deadline;
    Clock::time_point request_deadline;
    Clock::time_point handshake_deadline;
    // Set while this connection is counted in per_user_, and reset by release_share. owner below
    // stays set for reports and for the handler.
    std::optional<uid_t> counted_user;
    bool counted_unknown = false;
    std::optional<uid_t> owner;
    std::string peer;
};

// Answers that workers hand back to the event loop.
struct LoopbackServer::Mailbox {
    // Guards answers and open, and keeps wake_fd from being used once the destructor has closed
    // the mailbox.
    std::mutex mutex;
    // A missing string means that the connection is to be closed without an answer.
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> answers;
    int wake_fd = -1;
    bool open = true;

    void post(std::uint64_t id, std::optional<std::string> bytes) {
        std::lock_guard lock(mutex);
        // After the server has gone, wake_fd is closed and its number may belong to something
        // else. An answer that comes too late is dropped here, before the write.
        if (!open) {
            return;
        }
        answers.emplace_back(id, std::move(bytes));
        // The pipe does not block. When it is full the byte is lost, which does no harm: the bytes
        // already in it wake the loop just as well.
        const char byte = 1;
        (void)!::write(wake_fd, &byte, 1);
    }
};

LoopbackServer::LoopbackServer(std::string name, Handler handler, SSL_CTX* tls,
                               LoopbackServerLimits limits)
    : LoopbackServer(std::move(name),
                     AsyncHandler([h = std::move(handler)](HttpRequest request, Responder respond) {
                         respond(h(request));
                     }),
                     tls, limits, Hooks{}) {
    // Set after the delegated constructor has finished. It tells hand_over that the wrapped
    // handler responds before it returns, so no detour through the mailbox is needed.
    sync_ = true;
}

LoopbackServer::LoopbackServer(std::string name, AsyncHandler handler, SSL_CTX* tls,
                               LoopbackServerLimits limits, Hooks hooks)
    : name_(std::move(name)),
      handler_(std::move(handler)),
      hooks_(std::move(hooks)),
      tls_(tls),
      limits_(limits),
      mailbox_(std::make_shared<Mailbox>()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // The server owns the tls context it is given. The destructor does not run when this
        // constructor throws, so the context is released here.
        if (tls_ != nullptr) {
            SSL_CTX_free(tls_);
        }
        throw std::system_error(errno, std::generic_category(), "pipe for the listener");
    }
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    mailbox_->wake_fd = wake_write_;
}

LoopbackServer::~LoopbackServer() {
    {
        // Workers that answer from now on find the mailbox closed.
        std::lock_guard lock(mailbox_->mutex);
        // This comes first, under the lock: once it is released, no worker can write to the pipe
        // that is closed below. Responders hold the mailbox by shared_ptr, so it outlives the
        // server for as long as they do. The loop in serve() must have ended, as the connections
        // are touched without a lock.
        mailbox_->open = false;
        mailbox_->answers.clear();
    }
    // Connections go before the context, so their SSL objects are freed while the server still
    // holds its own reference to it.
    for (auto& c : connections_) {
        close_connection(*c);
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
    ::close(wake_read_);
    ::close(wake_write_);
    if (tls_ != nullptr) {
        SSL_CTX_free(tls_);
    }
}

// Takes a numeric address that TcpEndpoint can parse. Returns false when parsing, creating the
// socket, binding or listening fails; listen_fd_ and port_ are left as they were.
bool LoopbackServer::bind(const std::string& host, int port) {
    const auto endpoint = TcpEndpoint::parse(host, static_cast<std::uint16_t>(port));
    if (!endpoint) {
        return false;
    }
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (endpoint->family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        in->sin_port = htons(endpoint->port);
        std::memcpy(&in->sin_addr, endpoint->address.data(), 4);
        addr_len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(endpoint->port);
        std::memcpy(&in6->sin6_addr, endpoint->address.data(), 16);
        addr_len = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(endpoint->family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // Plain SO_REUSEADDR (no SO_REUSEPORT): a second listener on the port fails to bind.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The IPv6 listener does not take IPv4 connections as well, so the same port can have a
    // separate IPv4 listener.
    if (endpoint->family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 1024) != 0) {
        ::close(fd);
        return false;
    }
    // The port is read back from the socket: with port 0 the kernel picks one, and port_ must show
    // that one.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto bound = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&addr), len);
    port_ = bound ? bound->port : static_cast<std::uint16_t>(port);
    listen_fd_ = fd;
    return true;
}

// Takes ownership of a socket that is listening already and closes the listener it replaces. The
// caller must not close listening_fd afterwards.
void LoopbackServer::adopt(int listening_fd) {
    // accept_connections accepts until the queue is empty, so a blocking socket would hold up the
    // whole loop. The flag belongs to the open socket, so other descriptors of it become
    // non-blocking too.
    const int flags = ::fcntl(listening_fd, F_GETFL);
    ::fcntl(listening_fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listening_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto bound = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&addr), len);
    port_ = bound ? bound->port : 0;
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
    listen_fd_ = listening_fd;
}

void LoopbackServer::stop() {
    // The flag is set before the byte is written, so that a loop woken by the byte finds it set.
    stopping_ = true;
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
}

void LoopbackServer::serve() {
    // Writing to a peer that has gone must fail with EPIPE, not end the process.
    sigset_t pipe_set;
    // Plain sends pass MSG_NOSIGNAL, but OpenSSL writes to the socket by itself and needs the
    // signal blocked. The mask applies to the thread that calls serve() and stays in place
    // afterwards.
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    running_ = true;
    last_report_ = Clock::now();
    std::vector<pollfd> fds;
    while (!stopping_) {
        const auto now = Clock::now();
        // Connections past their deadline are closed unanswered.
        for (auto& c : connections_) {
            // A connection that waits for its handler has the largest possible deadline and so
            // does not expire here.
            if (c->state == Connection::State::Closed || now < c->deadline) {
                continue;
            }
            // Only clients that failed to send a request in time are reported. One that is slow to
            // take its answer, or lingers, is closed without an event.
            if (c->state == Connection::State::Handshake ||
                c->state == Connection::State::Reading) {
                ConnectionEvent e;
                // Without a handshake limit of its own, handshake_deadline equals
                // request_deadline, and an unfinished handshake is reported as RequestExpired.
                e.kind = c->state == Connection::State::Handshake &&
                                 c->handshake_deadline < c->request_deadline
                             ? ConnectionEvent::Kind::HandshakeExpired
                             : ConnectionEvent::Kind::RequestExpired;
                e.peer = c->peer;
                e.owner = c->owner;
                report(std::move(e));
            }
            close_connection(*c);
        }
        // The one place where connections leave the list during the loop. Removing them before the
        // poll list is built keeps both lists in step for the rest of the round.
        connections_.erase(
            std::remove_if(connections_.begin(), connections_.end(),
                           [](const auto& c) { return c->state == Connection::State::Closed; }),
            connections_.end());
        report_counters(false);

        fds.clear();
        // The order is fixed: the wake pipe at 0, the listener at 1, and connection i at i + 2.
        // Entries that must not be polled get the descriptor -1, which poll() ignores, instead of
        // being left out.
        fds.push_back({wake_read_, POLLIN, 0});
        // At the limit, or during a pause, new clients are left waiting in the kernel's queue.
        const bool accepting = listen_fd_ >= 0 && connections_.size() < limits_.max_connections &&
                               now >= accept_pause_until_;
        fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
        // The loop wakes at least once a second, so the summary of counters is looked at even when
        // nothing happens.
        auto next_wake = now + std::chrono::seconds(1);
        if (!accepting && now < accept_pause_until_) {
            next_wake = std::min(next_wake, accept_pause_until_);
        }
        for (auto& c : connections_) {
            short events = 0;
            int fd = c->fd;
            switch (c->state) {
                case Connection::State::Handshake:
                case Connection::State::Reading:
                    // TLS may have to write before it can go on reading, so the direction comes
                    // from the last SSL call and not from the state.
                    events = c->wants_write ? POLLOUT : POLLIN;
                    break;
                case Connection::State::Writing:
                    // A plain socket waits for room to send. With TLS, SSL_write may have asked
                    // for input first, and then waiting for room would wake the loop for nothing.
                    events = c->wants_write || c->ssl == nullptr ? POLLOUT : POLLIN;
                    break;
                case Connection::State::Lingering:
                    events = POLLIN;
                    break;
                case Connection::State::Waiting:
                case Connection::State::Closed:
                    fd = -1;  // nothing to do until the answer comes
                    break;
            }
            fds.push_back({fd, events, 0});
            next_wake = std::min(next_wake, c->deadline);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_wake - now);
        // The cast cuts off fractions of a millisecond; one is added so that the loop does not
        // wake just before the deadline and spin. With 250.7 ms left it waits 251. A deadline
        // already passed is clamped to 0.
        const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 1000));
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                // Back to the top, where stopping_ and the deadlines are looked at again.
                continue;
            }
            KLOG_ERROR("{} listener: poll failed: {}", name_, std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            // The pipe is emptied before deliver_answers collects the answers. An answer posted
            // after that collection has then left a new byte, which makes the next poll() return
            // at once.
            while (::read(wake_read_, drain, sizeof drain) > 0) {
            }
        }
        if (stopping_) {
            break;
        }
        // New connections are appended after the polled ones.
        const std::size_t polled = fds.size() - 2;
        for (std::size_t i = 0; i < polled; ++i) {
            if (fds[i + 2].revents != 0) {
                step(*connections_[i]);
            }
        }
        deliver_answers();
        if (fds[1].revents != 0) {
            accept_connections();
        }
    }
    // Reached after stop() and after a poll() failure alike. Requests still with a handler lose
    // their connection, and their answers are later ignored.
    for (auto& c : connections_) {
        close_connection(*c);
    }
    connections_.clear();
    per_user_.clear();
    unknown_owner_ = 0;
    report_counters(true);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    // Cleared last, after the listening socket is closed and the final summary is out.
    running_ = false;
}

void LoopbackServer::accept_connections() {
    const uid_t self = ::geteuid();
    // Rounds: what is waiting is accepted first, then the owners of the
    // whole round are looked up together (where the kernel's socket table
    // has to be read as a whole, once per round, not once per connection),
    // then each connection is admitted or refused.
    struct Accepted {
        int fd = -1;
        std::optional<TcpEndpoint> local;
        std::optional<TcpEndpoint> peer;
    };
    bool more = true;
    // The size includes connections closed in this round but not yet removed, so the limit may be
    // reached a little early until the next round.
    while (more && connections_.size() < limits_.max_connections) {
        const std::size_t room =
            std::min(limits_.max_connections - connections_.size(), ACCEPT_ROUND);
        std::vector<Accepted> round;
        round.reserve(room);
        while (round.size() < room) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    KLOG_ERROR("{} listener cannot take more connections now: {}", name_,
                               std::strerror(errno));
                    // The client that could not be accepted stays in the queue and keeps the
                    // listener readable. Without the pause poll() would return at once, again and
                    // again.
                    accept_pause_until_ = Clock::now() + ACCEPT_PAUSE;
                }
                // Those accepted so far in this round are still looked up and admitted below.
                more = false;  // EAGAIN, or a connection that went away meanwhile
                break;
            }
            Accepted a;
            a.fd = fd;
            a.peer = TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&peer), len);
            // Both real addresses: a peer may use any loopback address, IPv4 or IPv6.
            sockaddr_storage local{};
            socklen_t local_len = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
                a.local =
                    TcpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&local), local_len);
            }
            round.push_back(a);
        }
        if (round.empty()) {
            return;
        }
        std::vector<std::pair<TcpEndpoint, TcpEndpoint>> asked;
        // Remembers which entry of the round each question belongs to. If the second of three has
        // no local address, two pairs are asked and this holds 0 and 2, so found[1] goes to
        // owners[2].
        std::vector<std::size_t> asked_for;
        for (std::size_t i = 0; i < round.size(); ++i) {
            if (round[i].local && round[i].peer) {
                asked.emplace_back(*round[i].local, *round[i].peer);
                asked_for.push_back(i);
            }
        }
        // An entry stays empty when an address is missing or the lookup cannot tell the owner;
        // admit treats both as unknown.
        std::vector<std::optional<uid_t>> owners(round.size());
        if (!asked.empty()) {
            const auto found = peer_owners(asked);
            for (std::size_t k = 0; k < asked_for.size(); ++k) {
                owners[asked_for[k]] = found[k];
            }
        }
        for (std::size_t i = 0; i < round.size(); ++i) {
            admit(round[i].fd, owners[i],
                  round[i].peer ? round[i].peer->text() : std::string("unknown peer"), self);
        }
    }
}

void LoopbackServer::admit(int fd, std::optional<uid_t> owner, const std::string& peer_text,
                           uid_t self) {
    // Root and the server's own user are not held to a share; max_connections is their only limit.
    const bool foreign = owner && *owner != 0 && *owner != self;
    // The count is compared before this connection is added: with a share of 4, the fifth one at a
    // time is refused. Connections of unknown owner have one common share.
    const bool over_share = (foreign && per_user_[*owner] >= limits_.max_per_foreign_user) ||
                            (!owner && unknown_owner_ >= limits_.max_unknown_owner);
    if (over_share) {
        ConnectionEvent e;
        e.kind = ConnectionEvent::Kind::Refused;
        e.peer = peer_text;
        e.owner = owner;
        // Collects for the report how many connections still count against the same share, and
        // whether one of them got past its handshake. Those whose share was released no longer
        // match.
        for (const auto& other : connections_) {
            const bool same = owner ? other->counted_user == owner : other->counted_unknown;
            if (same && other->state != Connection::State::Closed) {
                ++e.held;
                e.past_handshake = e.past_handshake || other->handshake_done;
            }
        }
        ::close(fd);
        report(std::move(e));
        return;
    }
    // Answers and handshake messages go out at once, not held back for more.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    const auto now = Clock::now();
    // Both limits run from admission, so the handshake uses up part of the request's time, and
    // bytes that trickle in do not extend it.
    c->request_deadline = now + limits_.request_deadline;
    c->handshake_deadline = limits_.handshake_deadline.count() > 0
                                ? now + limits_.handshake_deadline
                                : c->request_deadline;
    c->deadline = c->request_deadline;
    c->owner = owner;
    c->peer = peer_text;
    c->tls_info.peer = peer_text;
    if (foreign) {
        // Counted before TLS is set up, so that close_connection can give the share back if that
        // fails.
        c->counted_user = *owner;
        ++per_user_[*owner];
    } else if (!owner) {
        c->counted_unknown = true;
        ++unknown_owner_;
    }
    if (tls_ != nullptr) {
        c->ssl = SSL_new(tls_);
        if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
            close_connection(*c);
            return;
        }
        // Code that is handed only the SSL object can reach tls_info this way. step_handshake
        // reads refusal_logged from it.
        SSL_set_app_data(c->ssl, &c->tls_info);
        // Lets a repeated SSL_write pass the same bytes from a different address.
        SSL_set_mode(c->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_accept_state(c->ssl);
        c->state = Connection::State::Handshake;
        c->deadline = std::min(c->request_deadline, c->handshake_deadline);
    } else {
        c->handshake_done = true;
    }
    // Taken before c is moved away. The object itself stays where it is, also when the vector
    // grows.
    Connection& added = *c;
    connections_.push_back(std::move(c));
    // The request is often there already.
    step(added);
}

// Runs the handler of the current state and goes on as long as the state changes. This matters
// because the input of the next state may be here already, in which case poll() might not report
// anything new. An unchanged state means that the socket has to be waited for.
void LoopbackServer::step(Connection& c) {
    // Each stage hands over to the next as soon as it is done.
    for (;;) {
        const auto before = c.state;
        switch (c.state) {
            case Connection::State::Handshake:
                step_handshake(c);
                break;
            case Connection::State::Reading:
                step_read(c);
                break;
            case Connection::State::Writing:
                step_write(c);
                break;
            case Connection::State::Lingering:
                step_linger(c);
                break;
            case Connection::State::Waiting:
            case Connection::State::Closed:
                return;
        }
        if (c.state == before) {
            return;
        }
    }
}

void LoopbackServer::step_handshake(Connection& c) {
    // SSL_get_error also looks at the thread's error queue. An old entry from another connection
    // could make a harmless wait look like a failure, so the queue is emptied before each TLS
    // call.
    ERR_clear_error();
    const int rc = SSL_do_handshake(c.ssl);
    if (rc == 1) {
        c.wants_write = false;
        c.handshake_done = true;
        // The shorter handshake limit ends here, and the time left for the whole request applies.
        c.deadline = c.request_deadline;
        c.state = Connection::State::Reading;
        return;
    }
    const int err = SSL_get_error(c.ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        c.wants_write = err == SSL_ERROR_WANT_WRITE;
        return;
    }
    // A failed handshake: nothing to answer.
    if (!c.tls_info.refusal_logged) {
        ConnectionEvent e;
        e.kind = ConnectionEvent::Kind::HandshakeFailed;
        e.peer = c.peer;
        e.owner = c.owner;
        const unsigned long code = ERR_peek_last_error();
        const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
        // A client that simply goes away leaves no entry in the error queue, hence the fallback
        // text.
        e.detail = reason != nullptr ? reason : "connection closed";
        report(std::move(e));
    }
    ERR_clear_error();
    close_connection(c);
}

void LoopbackServer::step_read(Connection& c) {
    // Only what came in is looked at, so a request trickling in a byte at a
    // time costs no more than one sent whole.
    const auto scan_head = [&c] {
        if (c.head_complete) {
            return;
        }
        // The longest end mark has three bytes, so two old bytes are looked at again. If 40 bytes
        // were scanned and ended in "\n\r", the search starts at 38 and finds the mark once the
        // last "\n" arrives.
        const std::size_t from = c.scanned > 2 ? c.scanned - 2 : 0;
        if (c.first_line_end == std::string::npos) {
            c.first_line_end = c.in.find('\n', from);
        }
        // An empty first line counts as a complete head as well, as in parse_http_head, so the
        // client gets its 400 without waiting for the deadline.
        c.head_complete = (c.in.size() >= 2 && c.in.compare(0, 2, "\r\n") == 0) ||
                          c.in.find("\n\n", from) != std::string::npos ||
                          c.in.find("\n\r\n", from) != std::string::npos;
        c.scanned = c.in.size();
    };
    // With an owner that judges heads, reading pauses once the head is
    // there: nothing of the body is read before the verdict.
    const bool judging = static_cast<bool>(hooks_.on_head) && !c.head_judged;
    char block[READ_BLOCK];
    bool ended = false;
    // The largest request within the limits, and one byte more, so that exceeding them can be told
    // from just reaching them.
    const std::size_t read_max = limits_.head_max + limits_.uri_max + limits_.body_max + 1;
    // Reading stops as soon as the read cap is passed, so that a fast
    // sender gets no further than one block beyond it.
    const std::size_t read_until =
        limits_.read_cap != 0 ? std::min(read_max, limits_.read_cap) : read_max;
    while (c.in.size() <= read_until) {
        ssize_t n = 0;
        if (c.ssl != nullptr) {
            ERR_clear_error();
            const int rc = SSL_read(c.ssl, block, sizeof block);
            if (rc <= 0) {
                const int err = SSL_get_error(c.ssl, rc);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    c.wants_write = err == SSL_ERROR_WANT_WRITE;
                    break;
                }
                // The far end closed or the connection broke. What was received is still examined
                // below, because a client may close its sending side after a complete request.
                ended = true;
                break;
            }
            c.wants_write = false;
            n = rc;
        } else {
            n = ::recv(c.fd, block, sizeof block, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (n <= 0) {
                ended = true;
                break;
            }
        }
        c.in.append(block, static_cast<std::size_t>(n));
        if (judging) {
            scan_head();
            if (c.head_complete) {
                break;
            }
        }
    }
    // Without a head hook the loop does not scan, so this one call covers everything that was just
    // read.
    scan_head();
    if (judging && c.head_complete) {
        HttpParse head = parse_http_head(c.in, limits_);
        // A malformed head is answered here and does not reach the hook.
        if (head.state == HttpParse::State::Error) {
            HttpResponse refusal;
            refusal.status = head.error_status;
            answer(c, serialize_http_response(refusal, false));
            return;
        }
        if (head.state == HttpParse::State::Complete) {
            head.request.peer_owner = c.owner;
            head.request.peer = c.peer;
            HeadDecision decision;
            try {
                decision = hooks_.on_head(head.request);
            } catch (...) {
                KLOG_EXCEPTION("{} listener: the request head handler failed", name_);
                // A hook that throws counts as a refusal, so no body is read for a request that
                // nobody has approved.
                decision.verdict = HeadDecision::Verdict::Drop;
            }
            switch (decision.verdict) {
                case HeadDecision::Verdict::Drop:
                    close_connection(c);
                    return;
                case HeadDecision::Verdict::Answer:
                    answer(c,
                           serialize_http_response(decision.answer, head.request.method == "HEAD"));
                    return;
                case HeadDecision::Verdict::Read:
                    break;
            }
            c.head_judged = true;
            c.body_start = head.body_start;
            // The length comes from the hook's decision, not from the Content-Length field. With a
            // head of 300 bytes and a decision of 50, the request is whole at 350 bytes.
            c.body_length = decision.body_length;
            c.need_total = head.body_start + decision.body_length;
            c.judged_head = std::move(head.request);
            // head_judged is set by now, so the inner call does not judge again and the recursion
            // goes one level deep.
            if (c.in.size() < c.need_total && !ended) {
                // Read the body now: over TLS it may wait in the library's
                // buffer already, where polling the socket would not see it.
                step_read(c);
                return;
            }
        }
    }
    if (c.head_judged) {
        // Only the judged request's body is awaited; what follows it is not read.
        if (c.in.size() >= c.need_total) {
            // judged_head is used instead of parsing the input a second time, so the handler gets
            // the same head that the hook approved.
            HttpRequest request = std::move(c.judged_head);
            request.body = c.in.substr(c.body_start, c.body_length);
            hand_over(c, std::move(request));
            return;
        }
    }
    // A judged request that is whole has been handed over above, even if its last block went past
    // the cap. Without a hook the cap comes before parsing and closes the connection also when the
    // request is complete.
    if (limits_.read_cap != 0 && c.in.size() > limits_.read_cap) {
        ConnectionEvent e;
        e.kind = ConnectionEvent::Kind::ReadCapExceeded;
        e.peer = c.peer;
        e.owner = c.owner;
        report(std::move(e));
        close_connection(c);
        return;
    }
    if (c.head_judged) {
        // The body can no longer be completed, so the connection is closed without an answer.
        if (ended) {
            close_connection(c);
        }
        return;
    }
    // Parsing is put off until it can bring something new: a complete head or body, a limit
    // exceeded, or the end of input. Parsing at each small piece would go over the same bytes
    // again and again.
    bool parse = ended || c.in.size() > read_max;
    if (c.head_complete) {
        // need_total is 0 until the first parse, so that parse happens as soon as the head is
        // there. Afterwards the whole body is awaited.
        parse = parse || c.in.size() >= c.need_total;
    } else {
        const std::size_t first_line =
            c.first_line_end == std::string::npos ? c.in.size() : c.first_line_end;
        // The same limits as in parse_http_head, so the parse that follows ends in 414 or 431.
        parse = parse || first_line > limits_.uri_max + 64 ||
                c.in.size() > limits_.head_max + limits_.uri_max;
    }
    if (!parse) {
        return;
    }
    HttpParse parsed = parse_http_request(c.in, limits_);
    if (parsed.state == HttpParse::State::Complete) {
        hand_over(c, std::move(parsed.request));
        return;
    }
    if (parsed.state == HttpParse::State::Error) {
        HttpResponse refusal;
        refusal.status = parsed.error_status;
        answer(c, serialize_http_response(refusal, false));
        return;
    }
    if (ended) {
        close_connection(c);
        return;
    }
    // Reached once per request, when the head is known and part of the body is still to come. A
    // client that sent its body along was handed over above and gets no interim answer.
    if (c.head_complete && c.need_total == 0) {
        c.need_total = parsed.need_total;
        // A plain-HTTP client that waits for "100 Continue" before it sends
        // the body gets it (best effort: it sends the body anyway after a while).
        const auto head =
            std::string_view(c.in).substr(0, std::min<std::size_t>(c.in.size(), 4096));
        if (c.ssl == nullptr && c.need_total > 0 &&
            lower(head).find("\nexpect: 100-continue") != std::string::npos) {
            const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)!::send(c.fd, cont.data(), cont.size(), MSG_NOSIGNAL);
        }
    }
}

// Passes a whole request to the handler. The owner and peer are filled in from the connection, so
// they do not depend on anything the client wrote.
void LoopbackServer::hand_over(Connection& c, HttpRequest request) {
    request.peer_owner = c.owner;
    request.peer = c.peer;
    // With this setting the share limits just the connections that have not sent a whole request
    // yet. close_connection may release again later, which then does nothing.
    if (limits_.count_until_request) {
        release_share(c);
    }
    // The input is no longer needed; shrinking gives the memory back while the handler works.
    c.in.clear();
    c.in.shrink_to_fit();
    // Read before the request is moved into the handler.
    const bool head_request = request.method == "HEAD";
    if (sync_) {
        // The handler answers at once, on this thread.
        std::optional<HttpResponse> response;
        try {
            handler_(std::move(request),
                     [&response](std::optional<HttpResponse> r) { response = std::move(r); });
        } catch (...) {
            KLOG_EXCEPTION("{} listener: the request handler failed", name_);
            response = HttpResponse{};
            response->status = 500;
        }
        // No response, or a handler that did not call its responder, closes the connection without
        // an answer.
        if (!response) {
            close_connection(c);
            return;
        }
        answer(c, serialize_http_response(*response, head_request));
        return;
    }
    // State and deadline are set before the handler is called, since it may respond from another
    // thread at once. There is no time limit on the handler.
    c.state = Connection::State::Waiting;
    c.deadline = Clock::time_point::max();
    const std::uint64_t id = c.id;
    std::shared_ptr<Mailbox> mailbox = mailbox_;
    // Captures the mailbox and the id, not the server or the connection, so it may be called after
    // both are gone. The answer is put into its final bytes on the thread that calls it.
    Responder respond = [mailbox, id, head_request](std::optional<HttpResponse> r) {
        mailbox->post(id, r ? std::optional<std::string>(serialize_http_response(*r, head_request))
                            : std::nullopt);
    };
    try {
        handler_(std::move(request), std::move(respond));
    } catch (...) {
        KLOG_EXCEPTION("{} listener: the request handler failed", name_);
        HttpResponse failed;
        failed.status = 500;
        // If the handler had already responded before it threw, the earlier answer moves the
        // connection out of Waiting and this one is ignored.
        mailbox->post(id, serialize_http_response(failed, head_request));
    }
}

void LoopbackServer::deliver_answers() {
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> answers;
    {
        std::lock_guard lock(mailbox_->mutex);
        // Swapping keeps the lock short: workers can post while the answers are being sent.
        answers.swap(mailbox_->answers);
    }
    for (auto& [id, bytes] : answers) {
        for (auto& c : connections_) {
            // An answer is taken just by a connection that still waits for it. Second answers, and
            // those for connections that were closed, match nothing and are dropped.
            if (c->id != id || c->state != Connection::State::Waiting) {
                continue;
            }
            if (!bytes) {
                close_connection(*c);
            } else {
                answer(*c, *bytes);
                step(*c);
            }
            break;
        }
    }
}

// Prepares the answer without sending it. The change to Writing makes step() go on to step_write,
// so outside of step() the caller has to call step() itself, as deliver_answers does.
void LoopbackServer::answer(Connection& c, const std::string& bytes) {
    c.out = bytes;
    c.out_pos = 0;
    c.in.clear();
    c.in.shrink_to_fit();
    c.wants_write = false;
    c.state = Connection::State::Writing;
    // Writing gets a time limit of its own, counted from now, whatever the request and the handler
    // took.
    c.deadline = Clock::now() + limits_.write_deadline;
}

void LoopbackServer::step_write(Connection& c) {
    while (c.out_pos < c.out.size()) {
        if (c.ssl != nullptr) {
            ERR_clear_error();
            const int rc = SSL_write(c.ssl, c.out.data() + c.out_pos,
                                     static_cast<int>(c.out.size() - c.out_pos));
            if (rc <= 0) {
                const int err = SSL_get_error(c.ssl, rc);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    c.wants_write = err == SSL_ERROR_WANT_WRITE;
                    return;
                }
                close_connection(c);
                return;
            }
            c.out_pos += static_cast<std::size_t>(rc);
        } else {
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The socket's buffer is full. out_pos keeps the place, and poll() reports when
                // there is room again.
                return;
            }
            if (n <= 0) {
                close_connection(c);
                return;
            }
            c.out_pos += static_cast<std::size_t>(n);
        }
    }
    if (c.ssl != nullptr) {
        ERR_clear_error();
        (void)SSL_shutdown(c.ssl);  // close_notify, best effort
    }
    ::shutdown(c.fd, SHUT_WR);
    // The socket is not closed yet: closing with unread input makes the kernel reset the
    // connection, and the client could lose an answer it has not read. Sending has ended, so the
    // client sees the end and can close first.
    c.state = Connection::State::Lingering;
    c.deadline = Clock::now() + limits_.linger;
}

void LoopbackServer::step_linger(Connection& c) {
    char block[READ_BLOCK];
    for (;;) {
        // Reads the raw socket even under TLS, because the bytes are thrown away and need no
        // decrypting.
        const ssize_t n = ::recv(c.fd, block, sizeof block, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            close_connection(c);
            return;
        }
        c.drained += static_cast<std::size_t>(n);
        // Bounds what a client can keep sending after its answer. With full blocks of 16 KiB,
        // sixteen reach the limit exactly and the seventeenth ends the connection.
        if (c.drained > LINGER_DRAIN_MAX) {
            close_connection(c);
            return;
        }
    }
}

// Gives the connection's place back. The marks are reset, so a second call changes nothing and the
// counters cannot drop twice for one connection.
void LoopbackServer::release_share(Connection& c) {
    if (c.counted_user) {
        const auto it = per_user_.find(*c.counted_user);
        // Entries that reach zero are removed, so the map holds no leftovers of users whose
        // connections have gone.
        if (it != per_user_.end() && --it->second == 0) {
            per_user_.erase(it);
        }
        c.counted_user.reset();
    }
    if (c.counted_unknown) {
        --unknown_owner_;
        c.counted_unknown = false;
    }
}

// Frees the resources but leaves the object in the list, where callers may still hold a reference
// to it. Repeated calls do nothing.
void LoopbackServer::close_connection(Connection& c) {
    if (c.state == Connection::State::Closed) {
        return;
    }
    if (c.ssl != nullptr) {
        // The SSL object goes before its socket. SSL_free does not close a descriptor set with
        // SSL_set_fd, so that is done separately.
        SSL_free(c.ssl);
        c.ssl = nullptr;
    }
    if (c.fd >= 0) {
        ::close(c.fd);
        c.fd = -1;
    }
    release_share(c);
    c.state = Connection::State::Closed;
}

void LoopbackServer::report(ConnectionEvent event) {
    if (event.kind == ConnectionEvent::Kind::HandshakeExpired ||
        event.kind == ConnectionEvent::Kind::RequestExpired ||
        event.kind == ConnectionEvent::Kind::ReadCapExceeded) {
        ++closed_unanswered_;
    }
    // A hook replaces the summary in the log: the counters below stay untouched.
    // closed_unanswered_ above is counted either way. An exception from the hook is caught, so it
    // does not end the loop.
    if (hooks_.on_event) {
        try {
            hooks_.on_event(event);
        } catch (...) {
            KLOG_EXCEPTION("{} listener: the connection event handler failed", name_);
        }
        return;
    }
    switch (event.kind) {
        case ConnectionEvent::Kind::Refused:
            // Picks one of the two counters and raises that one, since the summary reports unknown
            // owners on a line of their own.
            ++(event.owner ? refused_ : refused_unknown_);
            break;
        case ConnectionEvent::Kind::HandshakeExpired:
        case ConnectionEvent::Kind::RequestExpired:
        case ConnectionEvent::Kind::ReadCapExceeded:
            ++expired_;
            break;
        case ConnectionEvent::Kind::HandshakeFailed:
            break;
    }
}

void LoopbackServer::report_counters(bool force) {
    const auto now = Clock::now();
    // Within the interval the counters go on adding up and appear in the next summary. serve()
    // forces a last one when it ends, so the remaining counts are not lost.
    if (!force && now - last_report_ < REPORT_INTERVAL) {
        return;
    }
    if (expired_ > 0 || refused_ > 0) {
        KLOG_WARNING(
            "{} listener: closed {} connections that sent no whole request within {} ms, "
            "refused {} connections of other users beyond {} each",
            name_, expired_, limits_.request_deadline.count(), refused_,
            limits_.max_per_foreign_user);
    }
    if (refused_unknown_ > 0) {
        KLOG_WARNING(
            "{} listener: refused {} connections whose owner could not be told, beyond {} at "
            "once",
            name_, refused_unknown_, limits_.max_unknown_owner);
    }
    // Each summary covers just the time since the previous one. The clock starts anew even if
    // there was nothing to log.
    expired_ = 0;
    refused_ = 0;
    refused_unknown_ = 0;
    last_report_ = now;
}

}  // namespace ksv
