/*
 * Passes the listener callbacks it overrides straight on to the Connection's report methods.
 */
#include "controller/saml_handler.h"

#include "controller/servervpn.h"

namespace ksv {

// Stopping here, not in the base destructor, keeps the overrides callable while requests may still
// arrive.
SAMLHandler::~SAMLHandler() {
    stop();
}

void SAMLHandler::ProcessSAMLRequest(const std::string& data,
                                     const std::optional<std::string>& origin) {
    connection_->report_signin_payload(data, origin);
}

void SAMLHandler::DisconnectCallback(int propid) {
    connection_->report_exit(propid);
}

void SAMLHandler::ReopenCallback() {
    connection_->report_reopen_request();
}

}  // namespace ksv
