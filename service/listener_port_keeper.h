// The command service's keeper of the client's fixed listener ports (see
// http/listener_ports.h for the exchange): it binds 127.0.0.1 on each port
// when the service starts, reserves [::1] on it, and hands the listening
// sockets to one client at a time (root, the service's own user or a member
// of the client group, by SO_PEERCRED and the peer's groups). While no
// client holds them, connections to the ports are accepted and closed at
// once. A port that cannot be bound (another program holds it) is tried
// again every second, and named in the log with its holder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log_limit.h"

namespace ksv {

class ListenerPortKeeper {
  public:
    struct Options {
        std::vector<int> ports;
        // The client group; nullopt: only root and the service's own user.
        std::optional<gid_t> group;
        std::string socket_name;
    };
    explicit ListenerPortKeeper(Options options);
    ~ListenerPortKeeper();
    ListenerPortKeeper(const ListenerPortKeeper&) = delete;
    ListenerPortKeeper& operator=(const ListenerPortKeeper&) = delete;

    // Binds what it can and starts the keeper's thread.
    void start();
    void stop();

    // The number of the lease a client holds now, nullopt when none does
    // (each lease has a new number).
    std::optional<std::uint64_t> lease() const;
    // True when the keeper holds the first port (the exit callback's).
    bool keeps_callback_port() const;

  private:
    struct Port {
        int number = 0;
        int listen_fd = -1;   // 127.0.0.1, listening
        int reserve_fd = -1;  // [::1], bound only
        bool warned = false;
    };
    void run();
    void bind_missing();
    // Answers one request on the local socket and closes fd, or keeps it
    // as the lease of the client it grants the ports to.
    void take_request(int fd);
    // take_request's steps. Each but start_lease closes fd when it answers.
    void refuse(int fd, uid_t uid, pid_t pid);
    // False after the answer "busy" while a client holds the ports.
    bool not_leased(int fd) const;
    // The listening sockets of the asked ports; false after the answer
    // "unkept" for one that the keeper does not hold.
    bool kept_listen_fds(int fd, const std::vector<int>& asked, std::vector<int>& fds) const;
    void start_lease(int fd, uid_t uid, pid_t pid);
    bool allowed(int fd, uid_t& uid, pid_t& pid) const;
    void end_lease();

    Options options_;
    std::vector<Port> ports_;
    int unix_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    int lease_fd_ = -1;
    uid_t lease_uid_ = 0;
    pid_t lease_pid_ = 0;
    std::optional<std::uint64_t> lease_;
    std::uint64_t leases_ = 0;
    std::atomic<bool> callback_port_kept_{false};
    bool unix_warned_ = false;
    RefusalLogLimit refusal_lines_{20};
};

// Installs the exit callback's audience hook (exec/proc.h) from keeper: a
// callback is sent only while the client that held the ports when OpenVPN
// ended still holds them.
void install_exit_callback_audience(std::shared_ptr<ListenerPortKeeper> keeper);

}  // namespace ksv
