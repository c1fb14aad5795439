// Small text and file helpers shared by both processes.
#pragma once

#include <string_view>

namespace ksv {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Writes all of data to fd, retrying after interruptions and short writes.
// Returns false (errno set) when a write fails.
bool write_all(int fd, std::string_view data);

}  // namespace ksv
