// Small helpers shared by the test suites.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ksv::test {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's lifetime.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Polls pred until it holds or the deadline passes; returns its last value.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// Standard percent-encoding of every byte outside the unreserved set.
std::string percent_encode(const std::string& text);

// True when something accepts TCP connections on 127.0.0.1:port.
bool port_accepts(int port);
// A loopback port that was free a moment ago (bound to port 0 and let go):
// for a program that takes its port on the command line.
int free_loopback_port();

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1. With a
// non-zero limit, every send and receive on it gives up after that long.
int connect_loopback(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(0));
// Every later send and receive on fd gives up after limit.
void set_io_limit(int fd, std::chrono::milliseconds limit);
// True once the peer has closed fd (what it sent is dropped); never waits.
bool closed_by_peer(int fd);

// Runs argv (argv[0] a path) as a child, in a process group of its own with
// standard input from /dev/null, and waits for it; gives its exit status (-1
// when it did not exit normally) and its standard output, with standard
// error mixed in when merge_stderr is set. A program that has not ended
// within limit is killed with its group: the status is then -2 and the
// output ends with a line saying so (a hang fails the case, naming itself).
std::pair<int, std::string> run_program(
    const std::vector<std::string>& argv, bool merge_stderr = false,
    std::chrono::milliseconds limit = std::chrono::seconds(120));

// The build folder (for locating built programs from tests).
std::string binary_dir();
// The source folder (the repository's scripts).
std::string source_dir();

}  // namespace ksv::test
