// The count of push channel starts that the tests read, and the configuration
// pushes the push handler hands to the data-sync layer, each one line of the
// stand-in calls.
#include "core/core/facade/core_impl.h"

namespace velbox::core::detail {

void core_impl::start_push_channel() {
    ++push_channel_starts_;
    push_side::start_push_channel();
}

// The configuration's reload is the base layer's; the line stays for the tests.
void core_impl::on_config_db_push(const std::string& database_id, std::int32_t revision) {
    standin_calls_.push_back("config db push " + database_id + " " + std::to_string(revision));
    core_base::on_config_db_push(database_id, revision);
}

} // namespace velbox::core::detail
