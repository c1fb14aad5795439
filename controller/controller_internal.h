// Helpers shared by the controller's source files.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <source_location>
#include <string>

#include "controller/servervpn.h"

namespace ksv::controller_detail {

// Runs body on a new detached thread, counted in running_threads(); a
// failure to start it is logged. False when the thread did not start.
bool start_thread(const char* what, std::function<void()> body);
void sleep_seconds(double seconds);

// A boolean or integer setting, the default when stored with another type.
bool setting_bool(const char* key, bool fallback);
int setting_int(const char* key, int fallback);

// Sends a task through the current service sender; no answer (and a
// failure to send) gives nullopt. `where` defaults to the caller's line, so
// the "RP Exec" log line names where the request was asked for.
std::optional<int> send_to_service(const std::string& operation, const nlohmann::json& args,
                                   bool threaded,
                                   std::source_location where = std::source_location::current());
std::optional<int> send_to_service(const ServiceCall& call);

// Clears the known OpenVPN pid when it is still pid.
void forget_unipid(int pid);

// The log offset back to the start of the file (a new connection).
void reset_log_offset();

// Closes the sign-in gate (can_connect false, under can_connect_lock).
void close_saml_gate();

// Sign-in state back to its initial values (tests).
void reset_saml_state();

}  // namespace ksv::controller_detail
