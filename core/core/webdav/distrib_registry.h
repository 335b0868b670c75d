// The registries of the distribution check and download: one request per
// key, a new one waiting for the running one to end, blocking entry, cancel
// and stop operations, and the delivery of each request's one event.
#pragma once

#include "core/core/webdav/webdav_side.h"
#include "core/util/posted_call.h"

namespace velbox::core::detail {

template <class Map>
void webdav_side::stop_distrib_then(Map& registry, const typename Map::key_type& key,
                                    std::function<void()> next) {
    auto it = registry.find(key);
    if (it == registry.end()) {
        next();
        return;
    }
    distrib_request& entry = it->second;
    auto self = self_as<webdav_side>();
    // Continuations queued on one entry run in their order, each under the
    // core mutex, after the entry's event reached its handler.
    entry.on_done = [previous = std::move(entry.on_done), self, next = std::move(next)] {
        previous();
        boost::mutex::scoped_lock lock(self->mutex_);
        next();
    };
    // The request then ends through its own steps.
    if (auto request = entry.request.lock())
        request->close();
}

template <class Map>
distrib_request* webdav_side::distrib_entry(Map& registry, const typename Map::key_type& key,
                                            const void* exchange) {
    auto it = registry.find(key);
    if (it == registry.end() || it->second.exchange.lock().get() != exchange)
        return nullptr;
    return &it->second;
}

template <class Map>
void webdav_side::distrib_blocking(Map& registry, const typename Map::key_type& key,
                                   std::function<void(std::function<void()>)> schedule) {
    auto call = std::make_shared<posted_call>();
    std::function<void()> signal = [call] { call->signal(); };
    {
        boost::mutex::scoped_lock lock(mutex_);
        if (schedule) {
            auto self = self_as<webdav_side>();
            pool_.get_io_service().post(strand_.wrap([self, schedule, signal] {
                boost::mutex::scoped_lock inner(self->mutex_);
                schedule(signal);
            }));
        } else {
            stop_distrib_then(registry, key, signal);
        }
    }
    call->wait();
}

template <class Map>
void webdav_side::distrib_stop_all(Map& registry) {
    for (;;) {
        auto call = std::make_shared<posted_call>();
        {
            boost::mutex::scoped_lock lock(mutex_);
            if (registry.empty())
                return;
            stop_distrib_then(registry, registry.begin()->first, [call] { call->signal(); });
        }
        call->wait();
    }
}

template <class Map>
void webdav_side::end_distrib(Map& registry, const typename Map::key_type& key,
                              const void* exchange, const distrib_handler& handler,
                              const core_distrib_event& e) {
    auto it = registry.find(key);
    if (it == registry.end() || it->second.exchange.lock().get() != exchange)
        return;
    auto on_done = std::move(it->second.on_done);
    registry.erase(it);
    deliver_distrib_events(handler, e, std::move(on_done));
}

template <class Map>
bool webdav_side::expire_distrib(Map& registry, const typename Map::key_type& key,
                                 const boost::system::error_code& ec,
                                 const std::weak_ptr<boost::asio::deadline_timer>& weak) {
    auto timer = weak.lock();
    if (ec || !timer)
        return false;
    auto it = registry.find(key);
    if (it == registry.end() || it->second.timer != timer)
        return false;
    it->second.timer.reset();
    if (auto request = it->second.request.lock())
        request->close();
    return true;
}

} // namespace velbox::core::detail
