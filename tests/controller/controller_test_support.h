// Shared fixture of the controller suites: a thread-safe recording user
// interface, a recording fake command service, a captured log and a
// temporary service log folder holding the OpenVPN log.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/log.h"
#include "controller/process_probe.h"
#include "controller/servervpn.h"
#include "settings/config_mgr.h"
#include "support/test_support.h"

namespace ksv::test {

// Every call of the controller into the user interface, in order, as
// "Operation:argument". GetStatus answers from the last SetStatus and is
// only counted.
class RecordingUi : public InterfBase {
  public:
    void ChangeLabel(const std::string& text) override { record("ChangeLabel", text); }
    void SetStatus(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            status_ = text;
        }
        record("SetStatus", text);
    }
    void ChangeStatusIcon(const std::string& name) override { record("ChangeStatusIcon", name); }
    std::string GetStatus() override {
        get_status_calls_.fetch_add(1);
        std::lock_guard lock(mutex_);
        return status_;
    }
    void ChangeButnEnable(bool enabled) override {
        record("ChangeButnEnable", enabled ? "true" : "false");
    }
    void ShowPopup() override { record("ShowPopup", ""); }
    void SetPopupText(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            popup_ = text;
        }
        record("SetPopupText", text);
    }
    void HidePopup() override { record("HidePopup", ""); }
    void AppendPopupText(const std::string& text) override {
        {
            std::lock_guard lock(mutex_);
            popup_ += text;
        }
        record("AppendPopupText", text);
    }
    void ShowError(const std::string& text, bool exit) override {
        record("ShowError", text + (exit ? "|exit" : "|noexit"));
    }
    void Reconnect() override { record("Reconnect", ""); }
    void ReconnectLDAP() override { record("ReconnectLDAP", ""); }
    void ReopenPage(const std::string& path) override { record("ReopenPage", path); }
    void ChangeProfileText(const std::string& text) override { record("ChangeProfileText", text); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(const std::string& call) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
    }
    bool has(const std::string& call) const { return count(call) > 0; }
    std::string status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::string popup() const {
        std::lock_guard lock(mutex_);
        return popup_;
    }
    int get_status_calls() const { return get_status_calls_.load(); }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    void record(const char* op, const std::string& arg) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(op) + ":" + arg);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string status_;
    std::string popup_;
    std::atomic<int> get_status_calls_{0};
};

// The command service as the controller sees it: records every task and
// answers "connect_openvpn" with connect_answer (or through on_connect).
class FakeService {
  public:
    struct Request {
        std::string operation;
        nlohmann::json args;
        bool threaded;
        std::optional<std::chrono::milliseconds> reply_limit;
        std::string function;  // where the request was asked for
        unsigned line = 0;
    };

    std::optional<int> handle(const ServiceCall& call) {
        const std::string& op = call.operation;
        std::function<std::optional<int>()> hook;
        std::optional<int> answer = 0;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({op, call.args, call.threaded, call.reply_limit,
                                 call.where.function_name(), call.where.line()});
            if (op == "connect_openvpn") {
                hook = on_connect_;
                answer = connect_answer_;
            }
        }
        if (hook)
            return hook();
        return answer;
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

  private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::optional<int> connect_answer_ = 4242;
    std::function<std::optional<int>()> on_connect_;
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

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_private_settings();
        capture_sink().clear();
        CFG_MGR().set_configuration("reconnect", true);
        CFG_MGR().set_configuration("override_manual_dns", true);
        CFG_MGR().set_configuration("disconnect", 0);
        set_service_log_folder_override(dir.path());
        servervpn_testing::reset_state();
        servervpn_testing::Timing timing;
        timing.log_delay = 0.005;
        timing.disconnect_check_delay = 0.01;
        timing.saml_timeout = 0.2;
        timing.saml_timeout_increment = 0.01;
        servervpn_testing::set_timing(timing);
        RegisterButtonCallback(&ui);
        set_service_sender([this](const ServiceCall& call) { return service.handle(call); });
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
        ui.SetStatus(STATUS_DISCONNECTED);
        ui.clear();
    }

    void TearDown() override {
        // Every monitor and wait ends once the client is idle and no wait is open.
        SetExitVar(1);
        ui.SetStatus(STATUS_DISCONNECTED);
        EXPECT_TRUE(wait_until([] { return servervpn_testing::running_threads() == 0; }))
            << "controller threads still running";
        set_service_sender(nullptr);
        set_process_end_probe(nullptr);
        set_browser_opener(nullptr);
        RegisterButtonCallback(nullptr);
        servervpn_testing::set_timing({});
        set_service_log_folder_override(std::nullopt);
    }

    std::string openvpn_log() const { return dir.file("ksvopenvpn.log"); }
    void write_log(const std::string& text) const { write_file(openvpn_log(), text); }
    void append_log(const std::string& text) const {
        std::ofstream out(openvpn_log(), std::ios::binary | std::ios::app);
        out << text;
    }
    std::string log_text() { return capture_sink().text(); }
    std::vector<std::string> opened_urls() {
        std::lock_guard lock(opened_mutex);
        return opened;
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

    TempDir dir;
    RecordingUi ui;
    std::mutex running_mutex;
    std::set<int> running_pids;
    FakeService service;
    std::mutex opened_mutex;
    std::vector<std::string> opened;
};

}  // namespace ksv::test
