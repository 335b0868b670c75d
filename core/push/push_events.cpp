#include "core/push/push_events.h"

namespace velbox::websock::event {

#define VELBOX_ACCEPT(name)                                                                        \
    void name::accept(event_visitor& v) const { v.visit(*this); }
VELBOX_ACCEPT(file_folder_event)
VELBOX_ACCEPT(publication_event)
VELBOX_ACCEPT(invite_new_event)
VELBOX_ACCEPT(invite_removed_event)
VELBOX_ACCEPT(invite_rejected_event)
VELBOX_ACCEPT(invite_approved_event)
VELBOX_ACCEPT(user_has_left_event)
VELBOX_ACCEPT(user_was_banned_event)
VELBOX_ACCEPT(rights_changed_event)
VELBOX_ACCEPT(folder_unshared_event)
VELBOX_ACCEPT(operation_event)
VELBOX_ACCEPT(quelva_notification_event)
VELBOX_ACCEPT(tablecast_database_revision_event)
VELBOX_ACCEPT(log_event)
VELBOX_ACCEPT(trash_clean_event)
#undef VELBOX_ACCEPT

} // namespace velbox::websock::event
