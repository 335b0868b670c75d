#include "core/core/share/reporter.h"

#include "core/core/share/rest_api.h"
#include "core/util/hashes.h"

namespace velbox::core::detail {

std::string report_kind_text(int kind) {
    switch (kind) {
    case 0:
        return "download_file_404";
    case 1:
        return "download_digest_404";
    case 2:
        return "hash_conflict";
    case 3:
        return "hash_conflict_on_delta_update";
    default:
        return {};
    }
}

reporter_impl::reporter_impl(std::shared_ptr<rest_api_stub> stub, std::ostream& log)
    : stub_(std::move(stub)), log_(&log) {}

std::shared_ptr<reporter> make_reporter(const std::shared_ptr<rest_api_stub>& stub,
                                        std::ostream& log) {
    return std::make_shared<reporter_impl>(stub, log);
}

void reporter_impl::report(int kind, const std::string& path, const std::string& resource_id,
                           const std::string& file_revision, const std::string& disk_revision,
                           const std::string& local_md5, const std::string& local_sha256,
                           std::optional<std::uint64_t> local_size, const std::string& remote_md5,
                           const std::string& remote_sha256,
                           std::optional<std::uint64_t> remote_size) {
    auto ctx = std::make_shared<report_context>();
    ctx->kind = kind;
    ctx->path = to_disk_path(path);
    ctx->resource_id = resource_id;
    ctx->file_revision = file_revision;
    ctx->disk_revision = disk_revision;
    ctx->local_md5 = local_md5;
    ctx->local_sha256 = local_sha256;
    ctx->local_size = local_size;
    ctx->remote_md5 = remote_md5;
    ctx->remote_sha256 = remote_sha256;
    ctx->remote_size = remote_size;
    boost::recursive_mutex::scoped_lock lock(mutex_);
    ctx->id = ++last_id_;
    request_file_info(ctx);
}

void reporter_impl::send(const context_ptr& ctx, const std::string& path,
                         const std::string& method, const util::query_parameters& query,
                         void (reporter_impl::*handler)(const context_ptr&,
                                                        const rest_api_result&, const tree&)) {
    if (!stub_)
        return;
    std::weak_ptr<reporter_impl> weak = weak_from_this();
    auto canceller = stub_->send(
        path, method, query,
        [weak, ctx, handler](const rest_api_result& r, const tree& t) {
            if (auto self = weak.lock())
                ((*self).*handler)(ctx, r, t);
        },
        topic_, std::string(), false);
    // The mutex is held: a handler on another thread removes the entry only
    // after it is stored.
    pending_[ctx->id] = canceller;
}

void reporter_impl::request_file_info(const context_ptr& ctx) {
    util::query_parameters query;
    query.emplace("limit", "0");
    query.emplace("path", ctx->path);
    send(ctx, "/v1/disk/resources", "GET", query, &reporter_impl::on_file_info);
}

void reporter_impl::on_file_info(const context_ptr& ctx, const rest_api_result& result,
                                 const tree& reply) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    pending_.erase(ctx->id);
    if (!result.succeeded()) {
        log_failure("on_file_info", *ctx, result);
        return;
    }
    if (ctx->resource_id.find(':') == std::string::npos) {
        if (auto full = reply.get_optional<std::string>("resource_id")) {
            const auto colon = full->find(':');
            const std::string rest =
                colon == std::string::npos ? *full : full->substr(colon + 1);
            if (util::compute_md5(rest).to_hex() == ctx->resource_id)
                ctx->resource_id = *full;
            else
                ctx->resource_id.clear();
        }
    }
    if (ctx->kind == 2 || ctx->kind == 3) {
        const auto size = reply.get_optional<std::uint64_t>("size");
        const auto sha256 = reply.get_optional<std::string>("sha256");
        const auto md5 = reply.get_optional<std::string>("md5");
        if (size && sha256 && md5 && *md5 == ctx->local_md5 && *sha256 == ctx->local_sha256 &&
            ctx->local_size && *ctx->local_size == *size) {
            *log_ << topic_ << " on_file_info (" << ctx->id << "), false alarm" << std::endl;
            return;
        }
    }
    send_report(ctx);
}

void reporter_impl::send_report(const context_ptr& ctx) {
    const std::string kind = report_kind_text(ctx->kind);
    if (kind.empty())
        return;
    const std::string path = "/v1/disk/restore/report/" + kind;
    util::query_parameters query;
    const auto text = [&](const char* name, const std::string& value) {
        if (!value.empty())
            query.emplace(name, value);
    };
    const auto size = [&](const char* name, const std::optional<std::uint64_t>& value) {
        if (value)
            query.emplace(name, std::to_string(*value));
    };
    text("path", ctx->path);
    text("resource_id", ctx->resource_id);
    text("file_revision", ctx->file_revision);
    text("disk_revision", ctx->disk_revision);
    text("local_md5", ctx->local_md5);
    text("local_sha256", ctx->local_sha256);
    size("local_size", ctx->local_size);
    text("remote_md5", ctx->remote_md5);
    text("remote_sha256", ctx->remote_sha256);
    size("remote_size", ctx->remote_size);
    generic_request_info info;
    info.method = "POST";
    info.base = stub_ ? stub_->base_url() : std::string();
    info.path = path;
    info.query = query;
    *log_ << topic_ << " report (" << ctx->id << "), " << make_request_url(info) << std::endl;
    send(ctx, path, "POST", query, &reporter_impl::on_report);
}

void reporter_impl::on_report(const context_ptr& ctx, const rest_api_result& result,
                              const tree&) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    pending_.erase(ctx->id);
    if (!result.succeeded())
        log_failure("on_report", *ctx, result);
}

void reporter_impl::log_failure(const char* label, const report_context& ctx,
                                const rest_api_result& result) {
    *log_ << topic_ << ' ' << label << " (" << ctx.id << "), " << result.http_status << " - "
          << result.error << ", " << result.message << ", " << result.description << std::endl;
}

} // namespace velbox::core::detail
