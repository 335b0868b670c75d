// The push layer of the core: it starts the push subscription when the core
// can work and stops it when it must not, turns each connection change and
// each pushed event into the core's work (a new listing of the remote index,
// share events for the listeners, a trash poll, a refresh of the server's
// operations, a reload of a data-sync database, a log request, a feed
// notification), and keeps the unviewed notifications count.
#pragma once

#include "core/core/account/account_side.h"
#include "core/push/disk_pusher.h"
#include "core/push/subscription_handler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace velbox::core::detail {

class push_side : public account_side {
    friend struct core_test_access;
    friend struct push_test_access;

public:
    class push_notification_handler;

protected:
    push_side();
    ~push_side() override;

    // --- hooks of the lower layers ------------------------------------------
    // Both want the core mutex held.
    void start_push_channel() override;
    void stop_push_channel() override;
    // Asks for the unviewed count on a pool thread: unconditionally with
    // revision 0, else when the revision is newer than the ones known.
    void post_notifications_count_request(std::int32_t revision) override;

    // --- hooks of the data-sync layers -----------------------------------------
    // (A new revision of a remote configuration database goes to the base
    // layer's on_config_db_push.)
    // A new revision of the restore database's service database.
    virtual void on_restore_db_changed(const std::string& database_id,
                                       std::int32_t revision) = 0;
    // The channel connected: the restore database catches up with the server.
    virtual void update_restore_db() = 0;

    // --- the handler's work (core mutex held) ----------------------------------
    void on_push_connection_changed(bool connected);
    void arm_push_recheck();
    void arm_index_poll();
    // Arms `timer` to run `step` every `interval` until the timer is replaced or dropped.
    void arm_every(std::shared_ptr<void> push_side::*timer, duration interval,
                   void (push_side::*step)());
    void poll_index();
    void request_notifications_count(std::int32_t revision);
    void on_notifications_count(bool unconditional, const boost::system::error_code& ec,
                                const std::shared_ptr<generic_response_info>& response);
    // True once a read or fetched index is installed, until it is reset.
    bool index_loaded() const;
    // The channel's TLS trust, clock and endpoint from the core's settings.
    websock::push_channel_settings push_settings();

    std::shared_ptr<websock::disk_pusher> pusher_;
    std::shared_ptr<push_notification_handler> push_handler_;
    // While the channel is connected: re-checks the pending paths every 30 minutes.
    std::shared_ptr<void> push_recheck_timer_;
    // While the channel is not connected: asks for the remote index.
    std::shared_ptr<void> index_poll_timer_;
    // Revision of the last count applied, and of the count request in flight
    // (0 when none).
    std::int32_t& notifications_revision() { return unviewed_notifications_[0]; }
    std::int32_t& notifications_requested_revision() { return unviewed_notifications_[1]; }
};

std::shared_ptr<push_side::push_notification_handler> make_push_notification_handler(push_side* core);

} // namespace velbox::core::detail
