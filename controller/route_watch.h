// The machine's network as the tunnel depends on it: its default routes.
//
// The kernel tells a routing socket (rtnetlink) of every change of routes,
// addresses and links; nothing is read while nothing changes. A change is
// looked at once the routes have stayed still for a settle time (3 s): a
// short flap (the route down and back on the same gateway) settles on the
// network it left and restarts nothing.
//
// The rule for a usable network: a default route of the main table (IPv4
// or IPv6, the lowest metric of each) whose device is up with its carrier
// (IFF_UP and IFF_RUNNING, the route not marked linkdown) and, for IPv4,
// holds an address; a route through a tunnel device (a tun or tap device,
// or a link without hardware such as WireGuard's) is never the machine's
// network. The network is its routes: the device, the gateway and, for
// IPv4, the device's address (a new lease on the same gateway is another
// network; IPv6's rotating temporary addresses are not).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <chrono>
#include <string>
#include <vector>

#include "controller/background.h"

namespace ksv {

struct DefaultRoute {
    int family = 0;  // AF_INET or AF_INET6
    int ifindex = 0;
    std::string device;
    std::string gateway;  // "" for a route on the link itself
    std::string address;  // IPv4: the device's first address; "" for IPv6
    int metric = 0;       // not part of the network's identity
    bool same_network(const DefaultRoute& o) const {
        return family == o.family && ifindex == o.ifindex && device == o.device &&
               gateway == o.gateway && address == o.address;
    }
};

struct NetworkView {
    bool read = false;  // the kernel answered
    std::string problem;
    // The usable default routes, at most one per family, IPv4 first.
    std::vector<DefaultRoute> routes;

    bool usable() const { return !routes.empty(); }
    bool same_network(const NetworkView& o) const;
    // "via 10.0.0.1 dev wlan0 src 10.0.0.7; via fe80::1 dev wlan0", "no usable network".
    std::string describe() const;
};

// The network now, from the kernel's tables (routes, links, addresses).
// Answered by the kernel at once, but a big routing table takes a while to
// read: not on the GUI thread.
NetworkView read_network();

class RouteWatch : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::milliseconds SETTLE{3000};

    explicit RouteWatch(QObject* parent = nullptr);
    ~RouteWatch() override;

    // Opens the kernel's notices and reads the network once (off the GUI
    // thread); false (logged) where the routing socket cannot be opened.
    bool start();
    bool running() const { return notifier_ != nullptr; }
    void set_settle(std::chrono::milliseconds settle) { settle_ = settle; }
    // The usable network the routes settled on last (none before the first read).
    const NetworkView& network() const { return network_; }
    // Reads finished (the first one's included): a counted pass for tests.
    int passes() const { return passes_; }
    // A change waits to settle, or is being read.
    bool settling() const { return settle_timer_.isActive() || reading_; }

  signals:
    // The routes settled on a usable network other than the last one.
    void changed(const QString& what);
    // A read ended; changed: it found another usable network.
    void settled(bool changed);

  private:
    void on_notice();
    void read_now();
    void evaluate(const NetworkView& view);

    int fd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    QTimer settle_timer_;
    std::chrono::milliseconds settle_ = SETTLE;
    NetworkView network_;
    bool reading_ = false;
    bool read_again_ = false;
    bool first_read_ = true;
    bool reported_unusable_ = false;
    int passes_ = 0;
    Background background_{this};
};

}  // namespace ksv
