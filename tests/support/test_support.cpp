/*
 * Gives tests temporary folders, environment changes that undo themselves, polling, file access,
 * loopback TCP helpers and a child-process runner with a time limit. TempDir and ScopedEnv do
 * their work in the constructor and undo it in the destructor. The environment belongs to the
 * whole process, so overlapping ScopedEnv objects for one variable must end in reverse order. The
 * connecting helpers and run_program report failure by return value, while TempDir's constructor
 * throws.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace ksv::test {

TempDir::TempDir() {
    // mkdtemp writes the final name over the six X characters, so it needs a string it may change.
    std::string tmpl = (fs::temp_directory_path() / "ksvtest.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The calls below report through ec instead of throwing, since an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    // Make everything removable again (tests may have dropped permissions).
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Access is restored before the iterator moves on, because the next step is what opens
        // this folder. Links are left out: fs::permissions follows them and could change something
        // outside the temporary folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    // The loop visits only what lies inside the folder, so the folder itself is handled here.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The value is copied because a later setenv may invalidate the pointer. An absent variable
    // leaves previous_ empty and is unset again at the end, while one set to "" gets "" back.
    if (const char* old = ::getenv(name_.c_str()); old != nullptr) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look, so a condition that came true during the final sleep still counts.
            // pred therefore runs at least twice before false is returned, even with a zero
            // timeout.
            return pred();
        }
        std::this_thread::sleep_for(step);
    }
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened gives "", the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string percent_encode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: bytes from 0x80 up could be negative as char, which isalnum does
    // not accept and which would index before hex. The byte 0x2F ('/') becomes %2F: 0x2F >> 4 is 2
    // and 0x2F & 15 is 15, the digit F.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void set_io_limit(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    // For 1500 ms this gives 1 second and 500000 microseconds. A limit of zero would mean no limit
    // at all to the socket.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // Nothing to read and no hang-up means that the connection is still open.
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // recv gives 0 at the end of the stream, and an error such as a reset also counts as closed.
    // Data still queued gives false and up to 256 bytes of it are dropped, so a caller may have to
    // ask repeatedly before the close shows.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

int connect_loopback(int port, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // Set before connect because on Linux the send limit bounds the connection attempt as well.
    if (limit.count() > 0) {
        set_io_limit(fd, limit);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    // sin_port stays 0, which lets the system choose a free port at bind; getsockname then tells
    // which. If either call fails, the result is 0.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool port_accepts(int port) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

std::pair<int, std::string> run_program(const std::vector<std::string>& argv, bool merge_stderr,
                                        std::chrono::milliseconds limit) {
    int out[2];
    if (::pipe(out) != 0) {
        return {-1, ""};
    }
    const pid_t pid = ::fork();
    // The child leads a new process group, so that the kill of -pid below also reaches programs it
    // has started itself.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) {
            ::dup2(null_in, 0);
            ::close(null_in);
        }
        ::dup2(out[1], 1);
        if (merge_stderr) {
            ::dup2(out[1], 2);
        }
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end had to be closed first: read reports the end only when no process
    // holds one.
    std::string text;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    for (;;) {
        // The time left is worked out anew each round, so a program that keeps printing cannot
        // stretch the limit. Once nothing is left, ready is 0 without a poll.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            // The program (or a child of it holding the pipe) did not end in time.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Reading while the program runs keeps the pipe from filling up, which would block the
        // program in its own write.
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    // Collects the child after a kill as well, so that no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        text += "\n[" + argv[0] + " killed: it had not ended within " +
                std::to_string(limit.count()) + " ms]\n";
        return {-2, text};
    }
    // A program that could not be executed shows as 127, from the _exit above; one ended by a
    // signal gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::string binary_dir() {
    // The variable, read at each call, takes precedence over the folder fixed at build time.
    if (const char* d = ::getenv("KSV_TEST_BINARY_DIR"); d != nullptr) {
        return d;
    }
    return KSV_DEFAULT_BINARY_DIR;
}

std::string source_dir() {
    return KSV_TEST_SOURCE_DIR;
}

}  // namespace ksv::test
