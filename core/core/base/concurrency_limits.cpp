// The account's concurrency limits as the user-information reply gives them.
#include "core/core/base/core_base.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>

namespace velbox::core::detail {

// Takes whole numbers from 1 to 10 and nothing else: "4" gives 4, while "", "0", "11" and "4x"
// give no limit.
std::optional<int> parse_concurrency_limit(const std::string& text) {
    int value = 0;
    if (text.empty() || !boost::conversion::try_lexical_convert(text, value))
        return std::nullopt;
    if (value < 1 || value > 10)
        return std::nullopt;
    return value;
}

void core_base::concurrency_limits_type::set_total(const std::string& text) {
    // Text that gives no limit clears the earlier one instead of leaving it in force; the other
    // setters do the same.
    total = parse_concurrency_limit(text);
}

void core_base::concurrency_limits_type::set_download(const std::string& text) {
    download = parse_concurrency_limit(text);
}

void core_base::concurrency_limits_type::set_upload(const std::string& text) {
    upload = parse_concurrency_limit(text);
}

} // namespace velbox::core::detail
