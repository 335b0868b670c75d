// The incremental XML tokenizer and the listing's sink over it.
#include "core/core/webdav/listing.h"
#include "core/util/url_encoding.h"

#include <boost/lexical_cast.hpp>

namespace velbox::core::detail {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':';
}
bool is_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A name the disk could be asked to create: nothing that leaves or names
// its folder.
bool is_usable_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

} // namespace

bool xmpp_xml_sink::start_element(const std::string&, const attribute_map&) {
    return true;
}
bool xmpp_xml_sink::end_element(const std::string&) {
    return true;
}
std::size_t xmpp_xml_sink::characters(const char*, std::size_t length) {
    return length;
}

void xmpp_xml_sink::fail() {
    state_ = stopped;
    error();
}

bool xmpp_xml_sink::open_tag(bool empty) {
    bool go_on = start_element(tag_, attributes_);
    if (go_on && empty)
        go_on = end_element(tag_);
    attributes_.clear();
    state_ = go_on ? 7 : stopped;
    return go_on;
}

std::streamsize xmpp_xml_sink::write(const char* bytes, std::streamsize length) {
    if (state_ == stopped || length <= 0)
        return 0;
    const std::size_t n = static_cast<std::size_t>(length);
    std::size_t span = 0;                 // start of the raw span not yet reported
    std::size_t text = std::string::npos; // start of the pending text run in this chunk
    auto report_raw = [&](std::size_t end) {
        if (end > span)
            raw(bytes + span, end - span);
        span = end;
    };
    // Delivers the pending text up to `end`; false when the sink stopped.
    auto deliver_text = [&](std::size_t end, std::size_t& consumed) {
        if (text == std::string::npos)
            return true;
        const std::size_t offered = end - text;
        const std::size_t accepted = characters(bytes + text, offered);
        if (accepted < offered) {
            consumed = text + accepted;
            state_ = stopped;
            return false;
        }
        text = std::string::npos;
        return true;
    };
    auto failed_at = [&](std::size_t i) {
        report_raw(i);
        fail();
        return static_cast<std::streamsize>(i);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        switch (state_) {
        case 0:
            if (c == '<')
                state_ = 1;
            break;
        case 1:
            if (is_name_char(c) || c == '?') {
                tag_.assign(1, c);
                state_ = 3;
            } else if (c == '/') {
                state_ = 2;
            } else {
                return failed_at(i);
            }
            break;
        case 2:
            if (!is_name_char(c))
                return failed_at(i);
            tag_.assign(1, c);
            state_ = 4;
            break;
        case 3:
        case 5:
            if (state_ == 3 && is_name_char(c)) {
                tag_ += c;
            } else if (state_ == 5 && is_name_char(c)) {
                attribute_name_.assign(1, c);
                state_ = 8;
            } else if (is_space(c)) {
                state_ = 5;
            } else if (c == '/' || c == '?') {
                if ((c == '?') != (tag_[0] == '?'))
                    return failed_at(i);
                state_ = 6;
            } else if (c == '>' && tag_[0] != '?') {
                if (!open_tag(false)) {
                    report_raw(i + 1);
                    return static_cast<std::streamsize>(i + 1);
                }
                in_text_ = false;
            } else {
                return failed_at(i);
            }
            break;
        case 4:
            if (is_name_char(c)) {
                tag_ += c;
            } else if (c == '>') {
                report_raw(i + 1);
                const bool go_on = end_element(tag_);
                state_ = go_on ? 7 : stopped;
                if (!go_on)
                    return static_cast<std::streamsize>(i + 1);
                in_text_ = false;
            } else {
                return failed_at(i);
            }
            break;
        case 6:
            if (c != '>')
                return failed_at(i);
            report_raw(i + 1);
            if (!open_tag(true))
                return static_cast<std::streamsize>(i + 1);
            in_text_ = false;
            break;
        case 7:
            if (c == '<') {
                std::size_t consumed = 0;
                if (!deliver_text(i, consumed)) {
                    report_raw(consumed);
                    return static_cast<std::streamsize>(consumed);
                }
                state_ = 1;
            } else if (in_text_ || !is_space(c)) {
                if (text == std::string::npos)
                    text = i;
                in_text_ = true;
            }
            break;
        case 8:
            if (is_name_char(c))
                attribute_name_ += c;
            else if (is_space(c))
                state_ = 10;
            else if (c == '=')
                state_ = 9;
            else
                return failed_at(i);
            break;
        case 9:
            if (c == '\'' || c == '"') {
                attribute_value_.clear();
                state_ = c == '\'' ? 11 : 12;
            } else if (!is_space(c)) {
                return failed_at(i);
            }
            break;
        case 10:
            if (c == '=')
                state_ = 9;
            else if (!is_space(c))
                return failed_at(i);
            break;
        case 11:
        case 12:
            if (c == (state_ == 11 ? '\'' : '"')) {
                attributes_.emplace(attribute_name_, attribute_value_);
                state_ = 5;
            } else if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>') {
                return failed_at(i);
            } else {
                attribute_value_ += c;
            }
            break;
        default:
            return static_cast<std::streamsize>(i);
        }
    }
    std::size_t consumed = n;
    const bool delivered = deliver_text(n, consumed);
    report_raw(delivered ? n : consumed);
    return static_cast<std::streamsize>(delivered ? n : consumed);
}

// --- the listing's sink -------------------------------------------------------

std::string xml_local_name(const std::string& name) {
    const auto colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

bool is_success_status(const std::string& text) {
    return text.size() >= 12 && text.compare(0, 5, "HTTP/") == 0 && is_digit(text[5]) &&
           text[6] == '.' && is_digit(text[7]) && text[8] == ' ' && text.compare(9, 3, "200") == 0;
}

std::string strip_one_slash(const std::string& text) {
    std::string out = text;
    if (!out.empty() && out.front() == '/')
        out.erase(0, 1);
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

std::string last_path_component(const std::string& text) {
    std::string s = text;
    if (!s.empty() && s.back() == '/')
        s.pop_back();
    const auto slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

namespace {
bool is_ok_property(const std::string& local) {
    return local == "getcontentlength" || local == "getetag" || local == "sha256";
}
} // namespace

bool directory_contents_sink::start_element(const std::string& name, const attribute_map&) {
    const std::string local = xml_local_name(name);
    if (local == "response") {
        response_ = std::make_unique<response_state>();
        return true;
    }
    if (!response_)
        return true;
    if (local == "href" || local == "status" || (response_->status_ok && is_ok_property(local))) {
        response_->element = local;
        response_->text.clear();
    } else if (response_->status_ok && local == "collection") {
        response_->collection = true;
    }
    return true;
}

std::size_t directory_contents_sink::characters(const char* bytes, std::size_t length) {
    if (response_) {
        const std::string& e = response_->element;
        if (e == "href" || e == "status" || (response_->status_ok && is_ok_property(e)))
            response_->text.append(bytes, length);
    }
    return length;
}

bool directory_contents_sink::end_element(const std::string& name) {
    const std::string local = xml_local_name(name);
    if (local == "response") {
        if (response_)
            response_->finish(request_path_, *result_);
        response_.reset();
        return true;
    }
    if (!response_ || local != response_->element)
        return true;
    response_state& r = *response_;
    if (local == "href")
        r.href = r.text;
    else if (local == "status")
        r.status_ok = is_success_status(r.text);
    else if (r.status_ok && local == "getcontentlength")
        r.content_length = r.text;
    else if (r.status_ok && local == "getetag")
        r.etag = r.text;
    else if (r.status_ok && local == "sha256")
        r.sha256 = r.text;
    return true;
}

void directory_contents_sink::response_state::finish(const std::string& request_path,
                                                     directory_contents& out) const {
    if (href.empty())
        return;
    if (util::url_decode(strip_one_slash(request_path)) == util::url_decode(strip_one_slash(href)))
        return;
    const std::string name = util::url_decode(last_path_component(href));
    // A name from the server must stay a name of this folder.
    if (!is_usable_name(name))
        return;
    if (collection) {
        out.entries.push_back(directory_entry{name, util::path(name), 1, 0});
        return;
    }
    if (content_length.empty() || etag.empty() || sha256.empty())
        return;
    std::uint64_t size = 0;
    try {
        size = boost::lexical_cast<std::uint64_t>(content_length);
    } catch (const boost::bad_lexical_cast&) {
        return;
    }
    out.entries.push_back(directory_entry{name, util::path(name), 0, size});
}

} // namespace velbox::core::detail
