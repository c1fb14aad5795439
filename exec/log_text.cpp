#include "exec/log_text.h"

#include <fmt/format.h>

namespace ksv {

std::string log_json(const nlohmann::json& value, std::size_t limit) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return log_text(value.get_ref<const std::string&>(), limit);
        case nlohmann::json::value_t::array:
            return fmt::format("<array of {}>", value.size());
        case nlohmann::json::value_t::object:
            return fmt::format("<object of {}>", value.size());
        case nlohmann::json::value_t::binary:
            return "<binary>";
        default:
            // null, booleans and numbers are short by nature.
            return log_text(value.dump(), limit);
    }
}

}  // namespace ksv
