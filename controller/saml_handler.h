// The listener's request handler of the client: hands sign-in payloads,
// exit callbacks and reopen requests to the connection. Only the client's
// start-up (which starts the listener with it) includes this header: the
// rest of the client never sees the HTTP server.
#pragma once

#include <optional>
#include <string>

#include "listener/https_server.h"

namespace ksv {

class Connection;

class SAMLHandler : public CallbackSAMLHandler {
  public:
    explicit SAMLHandler(Connection* connection) : connection_(connection) {}
    ~SAMLHandler() override;

    void ProcessSAMLRequest(const std::string& data,
                            const std::optional<std::string>& origin) override;
    void DisconnectCallback(int propid) override;
    void ReopenCallback() override;

  private:
    Connection* connection_;
};

}  // namespace ksv
