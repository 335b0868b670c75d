// The remote listing's result, the incremental XML tokenizer that reads a
// multistatus reply while it streams in, and the listing's sink over it.
#pragma once

#include "core/core/base/core_jobs.h"
#include "core/util/path.h"

#include <boost/function.hpp>
#include <boost/iostreams/categories.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velbox::core::detail {

struct directory_entry {
    std::string name;
    util::path local_name;
    std::int32_t kind = 0; // 0 file, 1 directory
    std::uint64_t size = 0;
    bool operator==(const directory_entry& o) const {
        return name == o.name && local_name == o.local_name && kind == o.kind && size == o.size;
    }
};

struct directory_contents {
    std::vector<directory_entry> entries;
};

using directory_contents_callback =
    boost::function<void(int code, const std::shared_ptr<directory_contents>& contents)>;
using directory_contents_callback_ptr = std::shared_ptr<directory_contents_callback>;

class directory_contents_job : public basic_job<directory_contents_job> {
public:
    directory_contents_job(int id, const util::md5& key, run_function f,
                           directory_contents_callback_ptr callback)
        : basic_job(id, key, std::move(f)), callback_(std::move(callback)) {}
    const directory_contents_callback_ptr& callback() const { return callback_; }

private:
    directory_contents_callback_ptr callback_;
};

// Tokenizes XML as it is written, in chunks of any size. Upper-case letters
// are not name characters; entities are not decoded; comments, CDATA and
// document types are syntax errors, after which nothing more is consumed.
class xmpp_xml_sink {
public:
    using char_type = char;
    using category = boost::iostreams::sink_tag;
    using attribute_map = std::multimap<std::string, std::string>;
    static constexpr int stopped = 13;

    virtual ~xmpp_xml_sink() = default;

    virtual bool start_element(const std::string& name, const attribute_map& attributes);
    virtual bool end_element(const std::string& name);
    virtual std::size_t characters(const char* bytes, std::size_t length);
    virtual void error() {}
    virtual void raw(const char*, std::size_t) {}

    // The bytes consumed; fewer than given once the tokenizer stops.
    std::streamsize write(const char* bytes, std::streamsize length);
    int state() const { return state_; }

private:
    void fail();
    // Ends a start tag (or an empty-element tag): false when the sink stops.
    bool open_tag(bool empty);
    bool flush_text(const char* bytes, std::size_t length);

    int state_ = 0;
    std::string tag_;
    std::string attribute_name_;
    std::string attribute_value_;
    attribute_map attributes_;
    // A text run has begun (its leading spaces are behind it).
    bool in_text_ = false;
};

// Collects the entries of a depth-1 PROPFIND reply.
class directory_contents_sink : public xmpp_xml_sink {
public:
    directory_contents_sink(std::string request_path, std::shared_ptr<directory_contents> result)
        : request_path_(std::move(request_path)), result_(std::move(result)) {}

    bool start_element(const std::string& name, const attribute_map& attributes) override;
    bool end_element(const std::string& name) override;
    std::size_t characters(const char* bytes, std::size_t length) override;

    struct response_state {
        std::string element;
        std::string text;
        std::string href;
        bool status_ok = false;
        bool collection = false;
        std::string content_length;
        std::string etag;
        std::string sha256;
        void finish(const std::string& request_path, directory_contents& out) const;
    };

private:
    std::string request_path_;
    std::shared_ptr<directory_contents> result_;
    std::unique_ptr<response_state> response_;
};

// The text after the last ":".
std::string xml_local_name(const std::string& name);
// "HTTP/d.d 200..." exactly, case-sensitive.
bool is_success_status(const std::string& text);
// At most one leading and one trailing "/" removed.
std::string strip_one_slash(const std::string& text);
// The last component, one trailing "/" ignored.
std::string last_path_component(const std::string& text);

} // namespace velbox::core::detail
