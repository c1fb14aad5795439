// The client's main window with its real connection, log monitor and
// connection log in this process (offscreen platform), over a stand-in for
// the command service: a connect is answered at once with the pid of a
// stand-in OpenVPN whose log the benchmark writes, a disconnect ends it and
// reports its end as the service's exit callback would. For benchmarks of
// what the client itself costs, with nothing else on the path.
#pragma once

#include <QApplication>
#include <QPushButton>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace ksv {
class MainWindow;
class Connection;
struct ConnectionTiming;
}  // namespace ksv

namespace ksv::bench {

class WindowHarness {
  public:
    // `work`: a folder of the benchmark's; the OpenVPN log goes in work/log.
    explicit WindowHarness(const std::string& work);
    ~WindowHarness();

    MainWindow& window() { return *window_; }
    Connection& connection();
    QPushButton* button();
    QString status() const;
    const std::string& openvpn_log() const { return log_; }

    // Runs the event loop until cond holds; false after `limit`.
    bool pump_until(const std::function<bool()>& cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Runs the event loop, waiting for events, for `d`.
    void pump_for(std::chrono::milliseconds d);

    // Called on a worker thread when the connection asks to connect, before
    // the answer (the service empties the log there, as the real one does).
    std::function<void()> before_answer;
    // Clicks Connect; true once the stand-in OpenVPN's pid is known.
    bool click_connect();
    // Clicks Disconnect; true once the window shows "Status:Disconnected".
    bool click_disconnect();
    // The time of the last change of the status line to `status`.
    std::chrono::steady_clock::time_point status_time(const QString& status) const;

  private:
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<MainWindow> window_;
    std::string log_;
    std::atomic<int> next_pid_{900000};
    std::atomic<int> pid_{0};
    std::mutex ended_mutex_;
    std::set<int> running_;
    mutable std::mutex times_mutex_;
    QString last_status_;
    std::chrono::steady_clock::time_point last_status_time_{};
};

}  // namespace ksv::bench
