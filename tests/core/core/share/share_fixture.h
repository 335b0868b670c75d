// A real core against the local test service with its index ready, items
// put into the index in sync with the server, and a recorder of the share
// events that requesters receive.
#pragma once

#include "core/core/share/share_side.h"
#include "tests/core/core/webdav/webdav_fixture.h"

#include <fstream>
#include <mutex>

namespace velbox::core::detail {

struct share_test_access {
    static share_side& side(core_impl& c) { return c; }
    static std::shared_ptr<core_base::task> make(core_impl& c, task_type type, const util::path& p,
                                                 const share_callback_list_ptr& callbacks) {
        return side(c).make_share_kind_task(type, p, callbacks);
    }
};

namespace test {

// The events that reached the requesters, as texts: "<requester> <kind>
// <share> <unshare> <query> <link>".
// The answers the core gives each named requester. The record lives as long
// as the callbacks that fill it: an answer the core delivers after a test
// body ended must not write into a destroyed object.
class share_answers {
public:
    share_callback_ptr requester(const std::string& name) {
        auto r = record_;
        return std::make_shared<share_callback>([r, name](const std::list<core_share_event>& l) {
            std::lock_guard<std::mutex> lock(r->mutex);
            for (const auto& e : l)
                r->texts.push_back(name + " " + std::to_string(e.kind()) + " " +
                                   std::to_string(e.share_result()) + " " +
                                   std::to_string(e.unshare_result()) + " " +
                                   std::to_string(e.query_result()) + " " + e.link());
        });
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(record_->mutex);
        return record_->texts;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->texts.clear();
    }
    bool wait(std::size_t n) {
        return velbox::test::eventually([&] { return texts().size() >= n; });
    }

private:
    struct record {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    std::shared_ptr<record> record_ = std::make_shared<record>();
};

class share_fixture : public webdav_fixture {
protected:
    share_fixture() {
        locked([](core_impl& c) {
            core_test_access::index_ready(c) = true;
            core_test_access::remote_index_ready(c) = true;
            core_test_access::network_enabled(c) = true;
            return 0;
        });
    }
    share_side& share() { return share_test_access::side(*core); }
    // The core log has (or soon has) a line holding the text.
    bool logged(const std::string& text) {
        return velbox::test::eventually([&] { return has_line_containing(text); });
    }

    // A file on disk and on the server, in sync in the index (core mutex held).
    trinity::node* synced_file(const std::string& p, const std::string& content) {
        write(p, content);
        service.put_file(p, content);
        util::file_status st;
        util::get_file_status_nothrow(st, util::path(at(p)), false);
        const local_item l = local_item_from_status(st, util::compute_md5(content),
                                                    util::compute_sha256(content));
        return put(p, in_sync(stable_from_local_remote(l, remote_file(p, content))));
    }
    trinity::node* synced_dir(const std::string& p) {
        fs::create_directories(at(p));
        fs::create_directories(service.disk_path(p));
        util::file_status st;
        util::get_file_status_nothrow(st, util::path(at(p)), false);
        const local_item l(trinity_local_status{st});
        return put(p, in_sync(stable_from_local_remote(l, remote_dir(p))));
    }
    static trinity_item in_sync(const stable_item& s) {
        trinity_item it(s, true);
        it.local.make_redundant();
        return it;
    }
    void write(const std::string& p, const std::string& content) {
        fs::create_directories(fs::path(at(p)).parent_path());
        std::ofstream(at(p), std::ios::binary | std::ios::trunc) << content;
    }
    // A 207 reply of one response for the item with the propstats given.
    static std::string reply_207(const std::string& href, const std::string& propstats) {
        return R"({"status": 207, "body": )" +
               json_text("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" "
                         "xmlns:o=\"urn:orvenna:disk:meta\"><d:response><d:href>" +
                         href + "</d:href>" + propstats + "</d:response></d:multistatus>") +
               "}";
    }
    static std::string propstat(const std::string& status, const std::string& props) {
        return "<d:propstat><d:status>HTTP/1.1 " + status + "</d:status><d:prop>" + props +
               "</d:prop></d:propstat>";
    }

    share_answers answers;
};

} // namespace test
} // namespace velbox::core::detail
