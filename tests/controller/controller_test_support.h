// Shared fixture of the controller suites: one Connection on this test's
// thread (the GUI thread of a QCoreApplication), a recorder of everything it
// announces, a recording fake command service, a captured log, and a
// temporary service log folder holding the OpenVPN log.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "controller/platform_hooks.h"
#include "controller/process_probe.h"
#include "controller/servervpn.h"
#include "log/log.h"
#include "settings/config_mgr.h"
#include "support/test_support.h"

namespace ksv::test {

inline QCoreApplication& core_app() {
    static int argc = 1;
    static char arg0[] = "controller-test";
    static char* argv[] = {arg0, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// What the connection's state says of a sign-in wait and of what follows a stop.
inline const phase::AwaitingSignIn* sign_in_wait(const Connection& c) {
    return std::get_if<phase::AwaitingSignIn>(&c.state().phase);
}
// True while a sign-in wait accepts a payload.
inline bool accepts_sign_in(const Connection& c) {
    return sign_in_wait(c) != nullptr;
}
// The origin that may deliver the current wait's payload ("" when none).
inline std::string sign_in_origin(const Connection& c) {
    return sign_in_wait(c) != nullptr ? sign_in_wait(c)->page.origin : std::string();
}
// The profile file of the current sign-in ("" when none).
inline std::string sign_in_file(const Connection& c) {
    return sign_in_wait(c) != nullptr ? sign_in_wait(c)->profile_file : std::string();
}
// OpenVPN's coming end starts the same profile again.
inline bool reconnect_follows(const Connection& c) {
    if (const auto* s = std::get_if<phase::Stopping>(&c.state().phase))
        return s->after == AfterStop::Reconnect;
    if (const auto* e = std::get_if<phase::Ending>(&c.state().phase))
        return e->after == AfterStop::Reconnect;
    return false;
}

// Runs the event loop until pred holds (or the deadline passes).
inline bool process_until(const std::function<bool()>& pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return wait_until(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            return pred();
        },
        timeout, std::chrono::milliseconds(1));
}

// Everything the connection announces, in order, as "Name:argument" (the
// names of the window's operations that show it).
class Recorder {
  public:
    explicit Recorder(Connection& c) {
        QObject::connect(&c, &Connection::statusChanged, &context_,
                         [this](const QString& s) { record("SetStatus", s.toStdString()); });
        QObject::connect(&c, &Connection::captionChanged, &context_,
                         [this](const QString& s) { record("ChangeLabel", s.toStdString()); });
        QObject::connect(&c, &Connection::iconChanged, &context_,
                         [this](const QString& s) { record("ChangeStatusIcon", s.toStdString()); });
        QObject::connect(&c, &Connection::buttonEnabledChanged, &context_,
                         [this](bool e) { record("ChangeButnEnable", e ? "true" : "false"); });
        QObject::connect(&c, &Connection::popup, &context_, [this](int code, const QString& t) {
            const std::string text = t.toStdString();
            switch (code) {
                case 1:
                    record("ShowPopup", "");
                    break;
                case 2:
                    popup_ = text;
                    record("SetPopupText", text);
                    break;
                case 3:
                    record("HidePopup", "");
                    break;
                default:
                    popup_ += text;
                    record("AppendPopupText", text);
            }
        });
        QObject::connect(&c, &Connection::errorRaised, &context_,
                         [this](const QString& t, bool exit) {
                             record("ShowError", t.toStdString() + (exit ? "|exit" : "|noexit"));
                         });
        QObject::connect(&c, &Connection::startFailed, &context_,
                         [this](const QString& t) { record("StartFailed", t.toStdString()); });
        QObject::connect(&c, &Connection::systemUseNotice, &context_,
                         [this](const QString& t) { record("Notice", t.toStdString()); });
        QObject::connect(&c, &Connection::credentialsNeeded, &context_, [this](const QString& t) {
            record("CollectCredentials", t.toStdString());
        });
        QObject::connect(&c, &Connection::authRetryOffered, &context_,
                         [this] { record("ReconnectLDAP", ""); });
        QObject::connect(&c, &Connection::minimumVersionRequired, &context_,
                         [this](const QString& t) { record("MinVersion", t.toStdString()); });
        QObject::connect(&c, &Connection::slowDisconnection, &context_,
                         [this] { record("SlowDisconnection", ""); });
    }

    std::vector<std::string> calls() const { return calls_; }
    int count(const std::string& call) const {
        return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
    }
    bool has(const std::string& call) const { return count(call) > 0; }
    // Calls whose name is name, whatever their argument.
    int count_named(const std::string& name) const {
        return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) {
            return c.rfind(name + ":", 0) == 0;
        }));
    }
    std::string popup() const { return popup_; }
    void clear() { calls_.clear(); }

  private:
    void record(const char* op, const std::string& arg) {
        calls_.push_back(std::string(op) + ":" + arg);
    }

    QObject context_;
    std::vector<std::string> calls_;
    std::string popup_;
};

// The command service as the connection sees it: records every task and
// answers "connect_openvpn" with connect_answer (or through on_connect).
// Called on the connection's worker threads.
class FakeService {
  public:
    struct Request {
        std::string operation;
        nlohmann::json args;
        std::optional<std::chrono::milliseconds> reply_limit;
        std::string function;  // where the request was asked for
        unsigned line = 0;
    };

    std::optional<int> handle(const ServiceCall& call) {
        const std::string& op = call.operation;
        std::function<std::optional<int>()> hook;
        std::function<void()> before;
        std::optional<int> answer = 0;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(
                {op, call.args, call.reply_limit, call.where.function_name(), call.where.line()});
            if (op == "connect_openvpn") {
                hook = on_connect_;
                before = before_connect_;
                answer = connect_answer_;
            }
        }
        if (before)
            before();
        if (hook)
            return hook();
        return answer;
    }
    // Runs at each connect before its answer (what the service does before
    // it starts OpenVPN).
    void set_before_connect(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        before_connect_ = std::move(hook);
    }

    void set_connect_answer(std::optional<int> answer) {
        std::lock_guard lock(mutex_);
        connect_answer_ = answer;
    }
    void set_on_connect(std::function<std::optional<int>()> hook) {
        std::lock_guard lock(mutex_);
        on_connect_ = std::move(hook);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int count(const std::string& op) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                              [&](const Request& r) { return r.operation == op; }));
    }
    // The latest request of this operation (an empty one when none came),
    // whatever came after it.
    Request last(const std::string& op) const {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(requests_.rbegin(), requests_.rend(),
                                     [&](const Request& r) { return r.operation == op; });
        return it == requests_.rend() ? Request{} : *it;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::optional<int> connect_answer_ = 4242;
    std::function<std::optional<int>()> on_connect_;
    std::function<void()> before_connect_;
};

// Collects the "zedu" logger's messages (installed once per test program).
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
        std::lock_guard lock(this->mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(this->mutex_);
        text_.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        text_.append(msg.payload.data(), msg.payload.size());
        text_ += "\x1e";  // record separator
    }
    void flush_() override {}

  private:
    std::string text_;
};

inline CaptureSink& capture_sink() {
    static std::shared_ptr<CaptureSink> sink = [] {
        auto s = std::make_shared<CaptureSink>();
        zedu()->sinks().push_back(s);
        zedu()->set_level(spdlog::level::debug);
        return s;
    }();
    return *sink;
}

// A settings file in a folder of its own for the whole test program.
inline void use_private_settings() {
    static TempDir home;
    static bool done = [] {
        ::setenv("HOME", home.path().c_str(), 1);
        CFG_MGR();
        return true;
    }();
    (void)done;
}

// The connection's waits, made short.
inline ConnectionTiming short_timing() {
    ConnectionTiming timing;
    timing.log.log_delay = 0.005;
    timing.log.disconnect_check_delay = 0.01;
    // A sign-in wait outlasts any loaded run; the cases of its time-out
    // shorten it (with_short_sign_in_wait).
    timing.saml_timeout = 60;
    timing.exit_tail_delay = 0.0;
    timing.reconnect_wait = 2.0;
    return timing;
}

class ControllerTest : public ::testing::Test {
  protected:
    // The sign-in wait ends after 0.2 s (the cases of its time-out).
    void with_short_sign_in_wait() {
        ConnectionTiming timing = conn.timing();
        timing.saml_timeout = 0.2;
        conn.set_timing(timing);
    }
    void SetUp() override {
        core_app();
        use_private_settings();
        capture_sink().clear();
        CFG_MGR().set_configuration("reconnect", true);
        CFG_MGR().set_configuration("override_manual_dns", true);
        CFG_MGR().set_configuration("disconnect", 0);
        CFG_MGR().set_configuration("hide_sys_use_notif", false);
        set_service_log_folder_override(dir.path());
        conn.set_timing(short_timing());
        conn.set_service_sender([this](const ServiceCall& call) { return service.handle(call); });
        // The service empties OpenVPN's log before it starts OpenVPN, and the
        // log monitor looks at once. What a test wrote into the log since
        // the last connect stands for the new OpenVPN's first lines and
        // stays; what an earlier OpenVPN of the test wrote goes.
        service.set_before_connect([this] {
            const int writes = log_writes_.load();
            if (connects_seen_.load() > 0 && writes == writes_at_connect_.load())
                write_file(openvpn_log(), "");
            writes_at_connect_ = writes;
            ++connects_seen_;
        });
        // Every pid counts as ended unless a test says it runs.
        set_process_end_probe([this](int pid, std::optional<std::uint64_t>) {
            std::lock_guard lock(running_mutex);
            return running_pids.count(pid) == 0;
        });
        set_browser_opener([this](const std::string& url) {
            std::lock_guard lock(opened_mutex);
            opened.push_back(url);
            return true;
        });
        set_reachability_hooks(
            {[](ReachabilityRestartHandler) {}, [] {}, [](const std::string&) {}});
    }

    void TearDown() override {
        // Every request and read of the connection ends by itself.
        EXPECT_TRUE(process_until([this] { return conn.running_jobs() == 0; }))
            << "connection jobs still running";
        set_process_end_probe(nullptr);
        set_browser_opener(nullptr);
        set_reachability_hooks({});
        set_service_log_folder_override(std::nullopt);
    }

    std::string openvpn_log() const { return dir.file("ksvopenvpn.log"); }
    void write_log(const std::string& text) {
        ++log_writes_;
        write_file(openvpn_log(), text);
    }
    void append_log(const std::string& text) const {
        std::ofstream out(openvpn_log(), std::ios::binary | std::ios::app);
        out << text;
    }
    std::string log_text() { return capture_sink().text(); }
    std::vector<std::string> opened_urls() {
        std::lock_guard lock(opened_mutex);
        return opened;
    }
    // A profile file of this test and its path.
    std::string write_profile(const std::string& text, const std::string& name = "p.ovpn") {
        const std::string path = dir.file(name);
        write_file(path, text);
        return path;
    }
    // Clicks Connect on a profile of that text and waits until the service
    // has answered with OpenVPN's pid (4242 unless the test changed it).
    bool start(const std::string& profile_text = "client\nremote x\n") {
        // The service makes OpenVPN's log before it starts OpenVPN.
        if (!std::filesystem::exists(openvpn_log()))
            write_log("");
        const std::string path = write_profile(profile_text);
        conn.connect_clicked(QString::fromStdString(path), "P");
        return process_until(
            [this] { return conn.GetUnipid() != 0 || conn.phase() == ConnectionPhase::Idle; });
    }
    bool status_is(const std::string& text) {
        return process_until([&] { return conn.status() == text; });
    }

    // Marks pid as a running process (or, with false, as ended).
    void set_running(int pid, bool running) {
        std::lock_guard lock(running_mutex);
        if (running) {
            running_pids.insert(pid);
        } else {
            running_pids.erase(pid);
        }
    }

    // The connection's timers and hand-overs need the application first.
    QCoreApplication& app = core_app();
    TempDir dir;
    // Writes of the log by the test, and their count at the last connect.
    std::atomic<int> log_writes_{0};
    std::atomic<int> writes_at_connect_{0};
    std::atomic<int> connects_seen_{0};
    FakeService service;
    Connection conn;
    Recorder ui{conn};
    std::mutex running_mutex;
    std::set<int> running_pids;
    std::mutex opened_mutex;
    std::vector<std::string> opened;
};

}  // namespace ksv::test
