#include "core/core/base/core_base.h"
#include "core/core/base/restore_db.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sys/stat.h>
#include <unistd.h>

namespace velbox::core::detail {

boost::shared_ptr<http_client> core_base::get_http_client() {
    if (!http_client_) {
        http_client_ = make_http_client_impl(pool_, ssl_context_setup_);
        http_client_->set_user_agent(user_agent_);
        http_client_->set_proxy(proxy_kind_, proxy_host_, proxy_port_, &proxy_user_,
                                &proxy_password_);
        http_client_->set_log_stream(&log_);
    }
    return http_client_;
}

std::shared_ptr<detail::rest_api_stub> core_base::rest_api_stub() {
    if (!rest_api_)
        rest_api_ = make_rest_api_stub(get_http_client(), token_);
    return rest_api_;
}

std::shared_ptr<detail::reporter> core_base::reporter() {
    if (!reporter_)
        reporter_ = make_reporter_impl(rest_api_stub(), log_);
    return reporter_;
}

std::shared_ptr<detail::disk_info> core_base::disk_info() {
    if (!disk_info_) {
        auto stub = rest_api_stub();
        if (!stub)
            return nullptr;
        disk_info_ = make_disk_info(stub, pool_.get_io_service());
    }
    return disk_info_;
}

std::shared_ptr<detail::restore_db> core_base::restore_db() {
    if (!restore_db_) {
        restore_db_ = make_restore_db(rest_api_stub(), pool_.get_io_service(), log_);
        listen_to_restore_db();
    }
    return restore_db_;
}

void core_base::listen_to_restore_db() {
    if (!restore_db_)
        return;
    boost::weak_ptr<core_base> weak = shared_from_this();
    restore_db_listener_ =
        restore_db_->connect([weak](const std::shared_ptr<detail::restore_db>& db) {
            upload_restore_copies(weak, db);
        });
}

std::shared_ptr<detail::restore_uploader> core_base::restore_uploader() {
    if (!restore_uploader_) {
        restore_uploader_ =
            make_restore_uploader(pool_.get_io_service(), get_http_client(), token_, log_);
        // An uploader starts paused, and the network's coming up resumes
        // only one that exists already: one made while the network is up
        // would otherwise wait for the next change of the network.
        if (restore_uploader_ && network_enabled_)
            restore_uploader_->resume();
    }
    return restore_uploader_;
}

void core_base::load_restore_db() {
    util::path file;
    try {
        auto db = restore_db();
        if (!db)
            return;
        file = root_ / ".sync" / db->cache_file_name();
        db->load(file.string());
    } catch (...) {
        if (!file.empty())
            ::unlink(file.c_str());
    }
}

// The cache is replaced in one rename, so that a crash or a failed step never
// leaves the folder without one; leftovers of older saves are removed.
void core_base::save_restore_db() {
    if (!restore_db_)
        return;
    util::path temporary;
    try {
        const util::path meta = root_ / ".sync";
        const std::string name = restore_db_->cache_file_name();
        const util::path target = meta / name;
        temporary = meta / (name + boost::uuids::to_string(boost::uuids::random_generator()()));
        if (!restore_db_->save(temporary.string())) {
            ::unlink(temporary.c_str());
            return;
        }
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            ::unlink(temporary.c_str());
            // Nothing reached the disk: the next save writes again.
            restore_db_->undo_save();
            return;
        }
        ::unlink((meta / (name + ".bak")).c_str());
    } catch (...) {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
    }
}

void core_base::drop_token_services(const std::string& token) {
    if (token.empty() || token == last_token_)
        return;
    if (!last_token_.empty())
        session_id_ = new_session_id();
    last_token_ = token;
    rebuild_user_agent();
    rest_api_.reset();
    disk_info_.reset();
    reporter_.reset();
    restore_db_.reset();
    restore_uploader_.reset();
    reset_trinity_statics();
}

} // namespace velbox::core::detail
