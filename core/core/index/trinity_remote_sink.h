// The body of the remote index reply: varint-headed records parsed as they
// arrive into a queue of removals, single items and whole listings.
#pragma once

#include <cstdint>
#include <deque>
#include <ios>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/iostreams/categories.hpp>

#include "core/core/index/trinity.h"

namespace velbox::core {

bool is_clean_relative_path(const std::string& p);
std::string normalize_relative_path(const std::string& p);
std::pair<std::string, std::string> split_parent_name(const std::string& p, bool normalize);

class trinity_remote_events {
public:
    struct event {
        std::string path;
        int kind = 0; // 0 removal, 1 item, 2 listing
        std::string version;
        std::unique_ptr<remote_item> item;
        std::unique_ptr<std::map<std::string, remote_item>> children;

        // Byte-wise, a prefix first.
        static bool compare(const std::string& a, const std::string& b) { return a < b; }
    };

    void add_removal(const std::string& p, const std::string& version);
    void add_item(const std::string& p, const remote_item& item);
    // Takes the item over: the parser builds a new one for every record.
    void add_to_listing(const std::string& p, remote_item&& item);
    void ensure_listing(const std::string& p, const std::string& version);

    bool empty() const { return queue_.empty(); }
    std::size_t size() const { return queue_.size(); }
    event& front() { return queue_.begin()->second; }
    void pop_front() {
        last_listing_ = nullptr;
        queue_.erase(queue_.begin());
    }

    // Applies every queued event to the index in path order.
    void apply(trinity& index, const trinity::event_handler& h);
    // Applies the first event and frees it; its records move into the index.
    void apply_front(trinity& index, const trinity::event_handler& h);

    bool complete = false;

private:
    event* find_listing(const std::string& p);
    // Equal paths keep their insertion order.
    std::multimap<std::string, event> queue_;
    // The listing that took the last record: a body lists a folder's
    // children one after another, so the next record mostly goes there too.
    event* last_listing_ = nullptr;
};

class trinity_remote_sink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;

    // An expected count of 0 makes the events complete from the start.
    trinity_remote_sink(std::shared_ptr<trinity_remote_events> events, std::string version,
                        bool full, std::uint64_t expected);

    // Takes every byte of a body that stays within what the format allows;
    // records past the announced count are queued as well. A body that holds
    // an unreadable record (one not read, or longer than a record can be)
    // with more bytes behind it than a record can hold, is refused: write
    // throws (EMSGSIZE) and `refused` says why. Nothing refused is queued.
    std::streamsize write(const char* s, std::streamsize n);
    // The end of the body: complete only when the stream ended cleanly with
    // nothing left unparsed.
    void close(bool clean_end = true);
    std::size_t unparsed() const { return state_->unparsed.size(); }
    // Why the body was refused, empty while it was not.
    const std::string& refused() const { return state_->refused; }

private:
    struct state {
        std::shared_ptr<trinity_remote_events> events;
        std::string version;
        // The version as every record carries it, interned once.
        util::shared_text record_version;
        bool full = false;
        std::uint64_t expected = 0;
        std::deque<char> unparsed;
        bool stopped = false;
        // Bytes that came after parsing stopped.
        std::uint64_t skipped = 0;
        std::string refused;
    };
    [[noreturn]] void refuse(const std::string& why);
    void parse();
    bool parse_one();
    std::shared_ptr<state> state_;
};

// Inflates a gzip body into the sink and closes it; false when the gzip
// stream is damaged, truncated or followed by other bytes.
bool feed_gzip_body(trinity_remote_sink& sink, const std::string& body);

} // namespace velbox::core
