#pragma once

namespace ksv {

// The client's version text, shown in the About tab and sent to the server
// in OpenVPN's peer information.
inline constexpr const char* version = "3.0.2";

}  // namespace ksv
