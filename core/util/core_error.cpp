#include "core/util/core_error.h"

#include <cerrno>

#include <boost/lexical_cast.hpp>

namespace velbox::core {

namespace {

std::shared_ptr<core_event::path_descriptor> path_of(const typed_path& p, const std::string& text) {
    auto d = std::make_shared<core_event::path_descriptor>();
    d->path = p;
    d->text = text;
    return d;
}

} // namespace

core_event core_event::core_event_with_status(int kind, int status) {
    core_event e(kind);
    auto d = std::make_shared<status_descriptor>();
    d->status = status;
    e.descriptor_ = std::move(d);
    return e;
}

core_event core_event::core_event_with_trash_state(int kind, int state) {
    core_event e(kind);
    auto d = std::make_shared<trash_state_descriptor>();
    d->state = state;
    e.descriptor_ = std::move(d);
    return e;
}

core_event core_event::core_event_with_quota(int kind, std::uint64_t used, std::uint64_t available,
                                             std::uint64_t max_file_size, std::uint64_t trash_used,
                                             std::uint64_t extra_size, bool extra_flag) {
    core_event e(kind);
    auto d = std::make_shared<quota_descriptor>();
    static_cast<quota_figures&>(*d) =
        quota_figures{used, available, max_file_size, trash_used, extra_size, extra_flag};
    e.descriptor_ = std::move(d);
    return e;
}

core_event core_event::core_event_with_path_descriptor(int kind, const typed_path& p) {
    return core_event_with_path(kind, p, std::string());
}

core_event core_event::core_event_with_path(int kind, const typed_path& p,
                                            const std::string& text) {
    core_event e(kind);
    e.descriptor_ = path_of(p, text);
    return e;
}

core_event core_event::core_event_with_path_error(int kind, const typed_path& p, int error) {
    core_event e(kind);
    auto d = std::make_shared<path_error_descriptor>();
    d->path = p;
    d->error = error;
    e.descriptor_ = std::move(d);
    return e;
}

core_event core_event::core_event_with_special(int kind, const util::path& p, int special_kind) {
    core_event e(kind);
    auto d = std::make_shared<special_descriptor>();
    d->path = typed_path{p, true};
    d->special_kind = special_kind;
    e.descriptor_ = std::move(d);
    return e;
}

core_event core_event::core_event_with_exclude(int kind, const typed_path& p,
                                               const std::string& text, int state) {
    core_event e(kind);
    auto d = std::make_shared<exclude_descriptor>();
    d->path = p;
    d->text = text;
    d->state = state;
    e.descriptor_ = std::move(d);
    return e;
}

core_event core_event::core_event_with_item_share(int kind, const typed_path& p,
                                                  const std::string& text, int state) {
    core_event e(kind);
    auto d = std::make_shared<item_share_descriptor>();
    d->path = p;
    d->text = text;
    d->state = state;
    e.descriptor_ = std::move(d);
    return e;
}

core_event core_event::core_event_with_share_event(int kind, const std::string& text_a,
                                                   const std::string& text_b, int code,
                                                   const std::string& text_c, const typed_path& p,
                                                   const std::string& text,
                                                   const util::path& second_path,
                                                   const std::string& second_text) {
    core_event e(kind);
    auto d = std::make_shared<share_event_descriptor>();
    d->path = p;
    d->text = text;
    d->second_path = second_path;
    d->second_text = second_text;
    d->text_a = text_a;
    d->text_b = text_b;
    d->code = code;
    d->text_c = text_c;
    e.descriptor_ = std::move(d);
    return e;
}

core_event core_event::core_event_with_text(int kind, const std::string& text) {
    core_event e(kind);
    e.text_ = text;
    return e;
}

core_event core_event::core_event_with_value(int kind, int value) {
    core_event e(kind);
    e.value_ = value;
    return e;
}

core_event core_event::core_event_with_flag(int kind, bool flag) {
    core_event e(kind);
    e.flag_ = flag;
    return e;
}

core_auth_event core_auth_event::core_auth_event_with_error(int kind, int error) {
    auto d = std::make_shared<error_descriptor>();
    d->error = error;
    return core_auth_event(std::move(d), kind);
}

core_auth_event core_auth_event::core_auth_event_with_texts(int kind, const std::string& text1,
                                                            const std::string& text2) {
    if (kind == 2) {
        auto d = std::make_shared<token_descriptor>();
        d->token = text1;
        d->expires_in = text2;
        return core_auth_event(std::move(d), kind);
    }
    if (kind == 4) {
        auto d = std::make_shared<captcha_url_descriptor>();
        d->key = text1;
        d->url = text2;
        return core_auth_event(std::move(d), kind);
    }
    return core_auth_event(kind);
}

core_auth_event
core_auth_event::core_auth_event_with_bitmap(int kind, const std::string& key,
                                             const std::string& content_type,
                                             std::shared_ptr<std::vector<char>> image) {
    auto d = std::make_shared<bitmap_descriptor>();
    d->key = key;
    d->content_type = content_type;
    d->image = std::move(image);
    return core_auth_event(std::move(d), kind);
}

core_auth_event core_auth_event::core_auth_event_with_user_code(int kind,
                                                                const std::string& user_code,
                                                                const std::string& verification_url,
                                                                int expires_in) {
    auto d = std::make_shared<user_code_descriptor>();
    d->user_code = user_code;
    d->verification_url = verification_url;
    d->expires_in = expires_in;
    return core_auth_event(std::move(d), kind);
}

core_userinfo_event::core_userinfo_event(int result) : event_base(nullptr, 0) {
    auto d = std::make_shared<userinfo_descriptor>();
    d->result = result;
    descriptor_ = std::move(d);
}

core_userinfo_event core_userinfo_event::core_userinfo_event_with_userinfo(const userinfo& info) {
    auto d = std::make_shared<userinfo_descriptor>();
    d->info = info;
    return core_userinfo_event(std::move(d), 0);
}

core_userinfo_event core_userinfo_event::core_userinfo_event_property_update(int value) {
    auto d = std::make_shared<property_update_descriptor>();
    d->value = value;
    return core_userinfo_event(std::move(d), 1);
}

core_test_event core_test_event::core_test_event_with_quota(int kind, std::uint64_t used,
                                                            std::uint64_t available) {
    auto d = std::make_shared<quota_descriptor>();
    d->used = used;
    d->available = available;
    return core_test_event(std::move(d), kind);
}

core_test_event core_test_event::core_test_event_with_test(int kind, const std::string& text1,
                                                           const std::string& text2) {
    auto d = std::make_shared<test_descriptor>();
    d->text1 = text1;
    d->text2 = text2;
    return core_test_event(std::move(d), kind);
}

core_distrib_event core_distrib_event::with_path(int kind, const std::string& path) {
    auto d = std::make_shared<path_descriptor>();
    d->path = path;
    return core_distrib_event(std::move(d), kind);
}

core_distrib_event core_distrib_event::with_url(int kind, const std::string& url) {
    auto d = std::make_shared<url_descriptor>();
    d->url = url;
    return core_distrib_event(std::move(d), kind);
}

core_distrib_event core_distrib_event::with_meta(int kind, const std::string& url,
                                                 const std::string& text1,
                                                 const std::string& text2) {
    auto d = std::make_shared<meta_descriptor>();
    d->url = url;
    d->text1 = text1;
    d->text2 = text2;
    return core_distrib_event(std::move(d), kind);
}

core_distrib_event core_distrib_event::with_get(int kind, const std::string& path,
                                                std::uint64_t value, const std::string& text) {
    auto d = std::make_shared<get_descriptor>();
    d->path = path;
    d->value = value;
    d->text = text;
    return core_distrib_event(std::move(d), kind);
}

core_request_event::core_request_event(int kind,
                                       std::shared_ptr<detail::core_queue_details> details)
    : event_base(nullptr, kind) {
    auto d = std::make_shared<queue_details_descriptor>();
    d->details = std::move(details);
    descriptor_ = std::move(d);
}

core_trash_state_event::core_trash_state_event(int kind, int state) : event_base(nullptr, kind) {
    auto d = std::make_shared<trash_state_descriptor>();
    d->state = state;
    descriptor_ = std::move(d);
}

core_quota_event::core_quota_event(int kind, const quota_figures& figures)
    : event_base(nullptr, kind) {
    auto d = std::make_shared<quota_descriptor>();
    static_cast<quota_figures&>(*d) = figures;
    descriptor_ = std::move(d);
}

core_share_event::core_share_event(int kind, const typed_path& p, int share_result,
                                   share_result_tag)
    : share_result_(share_result), kind_(kind), path_(p) {}

core_share_event::core_share_event(int kind, const typed_path& p, int unshare_result,
                                   unshare_result_tag)
    : unshare_result_(unshare_result), kind_(kind), path_(p) {}

core_share_event::core_share_event(int kind, const typed_path& p, int query_result,
                                   const std::string& link)
    : query_result_(query_result), kind_(kind), path_(p), link_(link) {}

core_share_event::core_share_event(int kind, const typed_path& p, const std::string& link)
    : kind_(kind), path_(p), link_(link) {}

namespace {
std::vector<std::int32_t> build_rank() {
    const int order[] = {10, 21, 11, 7, 8, 5, 3, 22, 19, 18, 17, 4, 6, 16, 2, 20, 1, 0};
    std::vector<std::int32_t> rank(24, 0);
    for (int position = 0; position < int(sizeof order / sizeof order[0]); ++position)
        rank[order[position]] = position;
    return rank;
}
// Built before main, read only afterwards.
const std::vector<std::int32_t> rank_table = build_rank();
} // namespace

const std::vector<std::int32_t>& core_error_rank() {
    return rank_table;
}

const char* core_error_category::name() const noexcept {
    return "core_event::error_type";
}

std::string core_error_category::message(int value) const {
    // lexical_cast writes the number as the global locale groups digits.
    return "core_event::error_type error #" + boost::lexical_cast<std::string>(value);
}

const boost::system::error_category& core_error_category_instance() {
    static const core_error_category instance;
    return instance;
}

boost::system::error_code make_error_code(core_event::error_type value) {
    return boost::system::error_code(static_cast<int>(value), core_error_category_instance());
}

bool is_disk_full_error(const boost::system::error_code& ec) {
    return ec == make_error_code(core_event::error_type(7)) ||
           ec == boost::system::errc::no_space_on_device ||
           ec == boost::system::error_condition(EDQUOT, boost::system::generic_category());
}

} // namespace velbox::core
