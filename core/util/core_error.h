// The core's events: the eleven event classes with their kinds and shared,
// immutable descriptors, the error category of the core's own errors and the
// priority of its error codes.
#pragma once

#include "core/util/path.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velbox::core {

namespace detail {
struct core_queue_details;
}

// A sync-relative path with its kind.
struct typed_path {
    util::path path;
    bool is_directory = false;
};

namespace core_event_descriptor {
// The root of every descriptor: no data.
struct descriptor_base {
    virtual ~descriptor_base() = default;
};
} // namespace core_event_descriptor

using descriptor_ptr = std::shared_ptr<const core_event_descriptor::descriptor_base>;

// Quota figures as the quota descriptors carry them.
struct quota_figures {
    std::uint64_t used = 0;
    std::uint64_t available = 0;
    std::uint64_t max_file_size = 0;
    std::uint64_t trash_used = 0;
    std::uint64_t extra_size = 0;
    bool extra_flag = false;
};

// Holds the descriptor and the kind, and reads the descriptor as the type
// that the kind implies (unchecked: callers read only what the kind carries).
class event_base {
public:
    const descriptor_ptr& descriptor() const { return descriptor_; }
    int kind() const { return kind_; }
    template <class D>
    const D& as() const {
        return static_cast<const D&>(*descriptor_);
    }

protected:
    event_base(descriptor_ptr d, int kind) : descriptor_(std::move(d)), kind_(kind) {}
    descriptor_ptr descriptor_;
    std::int32_t kind_;
};

class core_event {
public:
    // The core's own error codes; 0 means no error.
    enum error_type : int {
        no_error = 0,
        unknown_error = 1,
        file_too_big = 2,
        access_denied = 3,
        invalid_unicode = 4,
        shared_folder_read_only = 5,
        server_failure = 6,
        disk_low = 7,
        quota_exceeded = 8,
        owner_quota_exceeded = 9,
        not_authorized = 10,
        banned = 11,
        unknown_error_12 = 12,
        file_not_found = 13,
        parent_directory_conflict = 14,
        url_already_mapped = 15,
        resource_locked = 16,
        overwrite_changes = 17,
        symlink_loop = 18,
        broken_symlink = 19,
        symlink_policy_conflict = 20,
        too_many_open_files = 21,
        access_denied_2 = 22,
        backend_unreachable = 23,
    };

    struct status_descriptor : core_event_descriptor::descriptor_base {
        std::int32_t status = 0;
    };
    struct trash_state_descriptor : core_event_descriptor::descriptor_base {
        std::int32_t state = 0; // 1 trash empty
    };
    struct quota_descriptor : core_event_descriptor::descriptor_base, quota_figures {};
    struct path_descriptor : core_event_descriptor::descriptor_base {
        typed_path path;
        std::string text;
    };
    struct path_error_descriptor : path_descriptor {
        std::int32_t error = 0;
    };
    struct special_descriptor : path_descriptor {
        std::int32_t special_kind = 0;
    };
    struct exclude_descriptor : path_descriptor {
        std::int32_t state = 0;
    };
    struct item_share_descriptor : path_descriptor {
        std::int32_t state = 0;
    };
    struct path_pair_descriptor : path_descriptor {
        util::path second_path;
        std::string second_text;
    };
    struct share_event_descriptor : path_pair_descriptor {
        std::string text_a, text_b;
        std::int32_t code = 0;
        std::string text_c;
    };

    explicit core_event(int kind) : kind_(kind) {}

    static core_event core_event_with_status(int kind, int status);
    static core_event core_event_with_trash_state(int kind, int state);
    static core_event core_event_with_quota(int kind, std::uint64_t used, std::uint64_t available,
                                            std::uint64_t max_file_size, std::uint64_t trash_used,
                                            std::uint64_t extra_size, bool extra_flag);
    static core_event core_event_with_path_descriptor(int kind, const typed_path& p);
    static core_event core_event_with_path(int kind, const typed_path& p, const std::string& text);
    static core_event core_event_with_path_error(int kind, const typed_path& p, int error);
    static core_event core_event_with_special(int kind, const util::path& p, int special_kind);
    static core_event core_event_with_exclude(int kind, const typed_path& p,
                                              const std::string& text, int state);
    static core_event core_event_with_item_share(int kind, const typed_path& p,
                                                 const std::string& text, int state);
    static core_event core_event_with_share_event(int kind, const std::string& text_a,
                                                  const std::string& text_b, int code,
                                                  const std::string& text_c, const typed_path& p,
                                                  const std::string& text,
                                                  const util::path& second_path,
                                                  const std::string& second_text);
    // Kinds that carry their data in the event itself.
    static core_event core_event_with_text(int kind, const std::string& text);
    static core_event core_event_with_value(int kind, int value);
    static core_event core_event_with_flag(int kind, bool flag);

    const descriptor_ptr& descriptor() const { return descriptor_; }
    const std::string& text() const { return text_; }
    int value() const { return value_; }
    bool flag() const { return flag_; }
    int kind() const { return kind_; }
    template <class D>
    const D& as() const {
        return static_cast<const D&>(*descriptor_);
    }

private:
    descriptor_ptr descriptor_;
    std::string text_;
    std::int32_t value_ = 0;
    bool flag_ = false;
    std::int32_t kind_;
};

using core_event_list = std::list<core_event>;

class core_auth_event : public event_base {
public:
    struct error_descriptor : core_event_descriptor::descriptor_base {
        std::int32_t error = 0;
    };
    struct token_descriptor : core_event_descriptor::descriptor_base {
        std::string token, expires_in;
    };
    struct captcha_key_descriptor : core_event_descriptor::descriptor_base {
        std::string key;
    };
    struct captcha_url_descriptor : captcha_key_descriptor {
        std::string url;
    };
    struct bitmap_descriptor : captcha_key_descriptor {
        std::string content_type;
        std::shared_ptr<std::vector<char>> image;
    };
    struct user_code_descriptor : core_event_descriptor::descriptor_base {
        std::string user_code, verification_url;
        std::int32_t expires_in = 0;
    };

    explicit core_auth_event(int kind) : event_base(nullptr, kind) {}
    static core_auth_event core_auth_event_with_error(int kind, int error);
    static core_auth_event core_auth_event_with_texts(int kind, const std::string& text1,
                                                      const std::string& text2);
    static core_auth_event core_auth_event_with_bitmap(int kind, const std::string& key,
                                                       const std::string& content_type,
                                                       std::shared_ptr<std::vector<char>> image);
    static core_auth_event core_auth_event_with_user_code(int kind, const std::string& user_code,
                                                          const std::string& verification_url,
                                                          int expires_in);

private:
    using event_base::event_base;
};

class core_userinfo_event : public event_base {
public:
    struct userinfo {
        std::string firstname, lastname, uid, login, country, client_status, db_prefix;
        bool is_b2b = false;
        std::map<std::string, std::string> properties;
    };
    struct userinfo_descriptor : core_event_descriptor::descriptor_base {
        std::int32_t result = 0;
        core_userinfo_event::userinfo info;
    };
    struct property_update_descriptor : core_event_descriptor::descriptor_base {
        std::int32_t value = 0;
    };

    // Kind 0 with a failure code and empty account data.
    explicit core_userinfo_event(int result);
    static core_userinfo_event core_userinfo_event_with_userinfo(const userinfo& info);
    // Kind 1.
    static core_userinfo_event core_userinfo_event_property_update(int value);

private:
    using event_base::event_base;
};

class core_test_event : public event_base {
public:
    struct quota_descriptor : core_event_descriptor::descriptor_base {
        std::uint64_t used = 0, available = 0;
    };
    struct test_descriptor : core_event_descriptor::descriptor_base {
        std::string text1, text2;
    };
    explicit core_test_event(int kind) : event_base(nullptr, kind) {}
    static core_test_event core_test_event_with_quota(int kind, std::uint64_t used,
                                                      std::uint64_t available);
    static core_test_event core_test_event_with_test(int kind, const std::string& text1,
                                                     const std::string& text2);

private:
    using event_base::event_base;
};

class core_distrib_event : public event_base {
public:
    struct url_descriptor : core_event_descriptor::descriptor_base {
        std::string url;
    };
    struct meta_descriptor : url_descriptor {
        std::string text1, text2;
    };
    struct list_descriptor : meta_descriptor {
        std::string text3;
    };
    struct path_descriptor : core_event_descriptor::descriptor_base {
        std::string path;
    };
    struct get_descriptor : path_descriptor {
        std::uint64_t value = 0;
        std::string text;
    };
    static core_distrib_event with_path(int kind, const std::string& path);
    static core_distrib_event with_url(int kind, const std::string& url);
    static core_distrib_event with_meta(int kind, const std::string& url, const std::string& text1,
                                        const std::string& text2);
    static core_distrib_event with_get(int kind, const std::string& path, std::uint64_t value,
                                       const std::string& text);

private:
    using event_base::event_base;
};

class core_request_event : public event_base {
public:
    struct queue_details_descriptor : core_event_descriptor::descriptor_base {
        std::shared_ptr<detail::core_queue_details> details;
    };
    core_request_event(int kind, std::shared_ptr<detail::core_queue_details> details);
};

class core_trash_state_event : public event_base {
public:
    struct trash_state_descriptor : core_event_descriptor::descriptor_base {
        std::int32_t state = 0; // 1 trash empty
    };
    explicit core_trash_state_event(int kind) : event_base(nullptr, kind) {}
    core_trash_state_event(int kind, int state);
};

class core_quota_event : public event_base {
public:
    struct quota_descriptor : core_event_descriptor::descriptor_base, quota_figures {};
    explicit core_quota_event(int kind) : event_base(nullptr, kind) {}
    core_quota_event(int kind, const quota_figures& figures);
};

class core_purge_event {
public:
    explicit core_purge_event(int kind) : kind_(kind) {}
    int kind() const { return kind_; }

private:
    std::int32_t kind_;
};

class core_install_event {
public:
    explicit core_install_event(int kind) : kind_(kind) {}
    int kind() const { return kind_; }

private:
    std::int32_t kind_;
};

class core_share_event {
public:
    struct share_result_tag {};
    struct unshare_result_tag {};
    core_share_event(int kind, const typed_path& p, int share_result, share_result_tag = {});
    core_share_event(int kind, const typed_path& p, int unshare_result, unshare_result_tag);
    core_share_event(int kind, const typed_path& p, int query_result, const std::string& link);
    core_share_event(int kind, const typed_path& p, const std::string& link);

    int share_result() const { return share_result_; }
    int unshare_result() const { return unshare_result_; }
    int query_result() const { return query_result_; }
    int kind() const { return kind_; }
    const typed_path& path() const { return path_; }
    const std::string& link() const { return link_; }

private:
    std::int32_t share_result_ = -1;
    std::int32_t unshare_result_ = -1;
    std::int32_t query_result_ = -1;
    std::int32_t kind_;
    typed_path path_;
    std::string link_;
};

// Priority of core error codes 0-23: a lower entry is the more important error.
const std::vector<std::int32_t>& core_error_rank();

// The category of the core's own errors, named "core_event::error_type".
class core_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

// The one process-wide instance, created on first use.
const boost::system::error_category& core_error_category_instance();

// An error code holding `value` in the core's category. Cannot fail.
boost::system::error_code make_error_code(core_event::error_type value);

// Whether an error means that the disk has no room left: the core's "disk
// low" (7), or the system's full device or exhausted quota.
bool is_disk_full_error(const boost::system::error_code& ec);

} // namespace velbox::core
