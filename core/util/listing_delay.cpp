#include "core/util/listing_delay.h"

#include <boost/asio/deadline_timer.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velbox::util {

namespace {

std::vector<std::string> components(const path& p) {
    std::vector<std::string> parts;
    for (auto it = p.begin(); it != p.end(); ++it)
        parts.emplace_back(*it);
    return parts;
}

// Joins components as the path's own text would hold them: a leading "/"
// component is followed directly by the next one.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (!text.empty() && text.back() != '/')
            text += '/';
        text += parts[i];
    }
    return text;
}

// The prefixes of `p` from its first component to `p` itself.
std::vector<path> prefixes(const path& p) {
    std::vector<std::string> parts = components(p);
    std::vector<path> result;
    for (std::size_t i = 1; i <= parts.size(); ++i)
        result.emplace_back(join(parts, 0, i));
    return result;
}

// Whether the components of `outer`, compared as exact text, lead `inner`.
// A path is inside itself, and everything is inside the empty path.
bool is_inside(const path& outer, const path& inner) {
    auto o = outer.begin(), i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *o != *i)
            return false;
    }
    return true;
}

// The components of `inner` after those of `outer`, which lead it.
path relative_part(const path& inner, const path& outer) {
    std::vector<std::string> parts = components(inner);
    std::size_t skip = 0;
    for (auto it = outer.begin(); it != outer.end(); ++it)
        ++skip;
    return path(join(parts, skip, parts.size()));
}

path joined(const path& base, const path& rel) {
    if (rel.empty())
        return base;
    if (base.empty())
        return rel;
    return base / rel;
}

// The run of keys inside `outer`: from the first key not ordered before it
// up to the first key that is not inside it.
template <class Map>
std::pair<typename Map::iterator, typename Map::iterator> run_inside(Map& map, const path& outer) {
    auto first = map.lower_bound(outer);
    auto last = first;
    while (last != map.end() && is_inside(outer, last->first))
        ++last;
    return {first, last};
}

} // namespace

class listing_delay::implementation : public std::enable_shared_from_this<implementation> {
public:
    explicit implementation(boost::asio::io_service& io) : io_(io) {}

    void delay(const path& p, std::chrono::microseconds duration) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const path& prefix : prefixes(p)) {
            auto held = holds_.find(prefix);
            if (held != holds_.end()) {
                start_timer(held->first, held->second, duration);
                return;
            }
        }
        // Absorb the holds below: their entries move under this one.
        deferred_map collected;
        auto [first, last] = run_inside(holds_, p);
        for (auto it = first; it != last; ++it) {
            path rel = relative_part(it->first, p);
            for (auto& [entry_path, entry] : it->second.deferred)
                collected.emplace(joined(rel, entry_path), std::move(entry));
        }
        holds_.erase(first, last);
        auto inserted = holds_.emplace(p, delay_entry{nullptr, std::move(collected)}).first;
        start_timer(inserted->first, inserted->second, duration);
    }

    bool add(const path& p, callback cb, bool recursive) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto held = find_hold_above(p);
        if (held == holds_.end())
            return false;
        deferred_map& deferred = held->second.deferred;
        path rel = relative_part(p, held->first);
        std::vector<path> steps{path()};
        for (const path& prefix : prefixes(rel))
            steps.push_back(prefix);
        for (const path& step : steps) {
            auto found = deferred.find(step);
            if (found != deferred.end() && found->second.recursive)
                return true; // already covered
        }
        if (recursive) {
            auto [first, last] = run_inside(deferred, rel);
            deferred.erase(first, last);
        }
        deferred.emplace(rel, deferred_listing{std::move(cb), recursive});
        return true;
    }

    void release(const path& p) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [first, last] = run_inside(holds_, p);
        if (first != last) {
            holds_.erase(first, last);
            return;
        }
        auto held = find_hold_above(p);
        if (held == holds_.end())
            return;
        auto [dfirst, dlast] = run_inside(held->second.deferred, relative_part(p, held->first));
        held->second.deferred.erase(dfirst, dlast);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        holds_.clear();
    }

private:
    using timer = boost::asio::deadline_timer;

    struct deferred_listing {
        callback call;
        bool recursive;
    };
    using deferred_map = std::map<path, deferred_listing, path_less>;

    struct delay_entry {
        // The only strong reference; a waiting handler holds a weak one.
        std::shared_ptr<timer> wait_timer;
        deferred_map deferred;
    };
    using hold_map = std::map<path, delay_entry, path_less>;

    hold_map::iterator find_hold_above(const path& p) {
        for (const path& prefix : prefixes(p)) {
            auto held = holds_.find(prefix);
            if (held != holds_.end())
                return held;
        }
        return holds_.end();
    }

    // Mutex held. Replacing the timer destroys the old one, which cancels its wait.
    void start_timer(const path& held_path, delay_entry& entry,
                     std::chrono::microseconds duration) {
        entry.wait_timer = std::make_shared<timer>(io_);
        entry.wait_timer->expires_from_now(boost::posix_time::microseconds(duration.count()));
        std::weak_ptr<timer> weak = entry.wait_timer;
        entry.wait_timer->async_wait(
            [self = shared_from_this(), held_path, weak](const boost::system::error_code&) {
                self->on_expired(held_path, weak);
            });
    }

    void on_expired(const path& held_path, const std::weak_ptr<timer>& weak) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A hold restarted, absorbed or released has let go of this timer.
        if (weak.expired())
            return;
        auto held = holds_.find(held_path);
        if (held == holds_.end())
            return;
        for (auto& [rel, entry] : held->second.deferred) {
            io_.post([call = std::move(entry.call), full = joined(held_path, rel),
                      recursive = entry.recursive] { call(full, recursive); });
        }
        holds_.erase(held);
    }

    boost::asio::io_service& io_;
    std::mutex mutex_;
    hold_map holds_;
};

listing_delay::listing_delay(boost::asio::io_service& io)
    : impl_(std::make_shared<implementation>(io)) {}

listing_delay::~listing_delay() {
    impl_->clear();
}

void listing_delay::delay(const path& directory, std::chrono::microseconds duration) {
    impl_->delay(directory, duration);
}

bool listing_delay::add(const path& p, callback cb, bool recursive) {
    return impl_->add(p, std::move(cb), recursive);
}

void listing_delay::release(const path& p) {
    impl_->release(p);
}

} // namespace velbox::util
