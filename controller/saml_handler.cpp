// The callback listener's handler object of the client.
#include "app/log.h"
#include "controller/servervpn.h"

namespace ksv {

void SAMLHandler::ProcessSAMLRequest(const std::string& data,
                                     const std::optional<std::string>& origin) {
    // The ksv:: prefix selects the free function; the bare name would find this member again and
    // recurse.
    ksv::ProcessSAMLRequest(data, origin);
}

void SAMLHandler::DisconnectCallback(int propid) {
    ksv::DisconnectCallback(propid);
}

void SAMLHandler::ReopenCallback() {
    CBPointer().ReopenPage(GetConfFile());
}

void SAMLHandler::SetExitVar(int val) {
    ksv::SetExitVar(val);
}

int SAMLHandler::GetExitVar() {
    return ksv::GetExitVar();
}

SAMLHandler& globSAMLHandler() {
    // Built on the first call, once even if several threads arrive together; later calls return
    // the same object.
    static SAMLHandler handler;
    return handler;
}

}  // namespace ksv
