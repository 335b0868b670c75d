// Decodes the push service's frames: a ping with its interval, or a
// notification envelope whose message becomes one push of typed events,
// reported to a subscription handler. Malformed input (and JSON nested more
// than 256 levels deep) ends a call with the JSON reader's or the property
// tree's error; the caller decides what that means for the connection.
#pragma once

#include "core/push/subscription_handler.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velbox::websock {

namespace event {

class push_dispatcher {
public:
    virtual ~push_dispatcher() = default;
    // One frame (the text of one websocket message).
    virtual void on_message(const std::string& frame) = 0;
};

} // namespace event

using event::push_dispatcher;

class push_dispatcher_impl : public push_dispatcher {
public:
    using event_list = std::vector<std::shared_ptr<event::base_event>>;
    using push_parser = std::function<void(const boost::property_tree::ptree&, event_list&)>;

    // The handler is not owned and may be null (nothing is reported then).
    explicit push_dispatcher_impl(subscription_handler* handler);
    void on_message(const std::string& frame) override;

private:
    void dispatch(const std::string& service, const boost::property_tree::ptree& message);
    void parse_diff(const boost::property_tree::ptree& message, event::push& p);
    template <class E>
    static void parse_sharing_event(const boost::property_tree::ptree& message, event_list& events);
    static void parse_file_folder(const boost::property_tree::ptree& params, event_list& events,
                                  int type);
    static void parse_publication(const boost::property_tree::ptree& params, event_list& events,
                                  int kind);
    static void parse_operation(const boost::property_tree::ptree& tree, event_list& events);
    static void parse_quelva_notification(const boost::property_tree::ptree& tree,
                                          event_list& events);

    std::map<std::string, push_parser> disk_parsers;
    std::map<std::string, push_parser> sharing_parsers;
    subscription_handler* handler;
};

std::shared_ptr<push_dispatcher> make_push_dispatcher(subscription_handler* handler);

} // namespace velbox::websock
