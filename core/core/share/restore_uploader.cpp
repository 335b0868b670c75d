/*
 * Moves queued uploads one at a time through a chain of asynchronous steps. start_next takes the
 * entry with the lowest hash and either asks for a link or, when a link is left from a cut-off
 * transfer, probes it with HEAD; the transfer follows, and finish_upload or fail_upload ends the
 * start and calls start_next again. Failures worth another try move the entry from queue_ to
 * retry_set_, others drop it. Public calls and reply handlers lock mutex_, and the private steps
 * rely on it being held. Handlers hold the uploader weakly, so a pending reply does not keep it
 * alive.
 */
#include "core/core/share/restore_uploader.h"

#include "core/util/uri.h"

#include <boost/make_shared.hpp>

#include <cctype>
#include <optional>

namespace velbox::core::detail {

namespace {

// This one is a state, added on each take_activity_codes call while work remains; the other three
// are events, recorded once as they happen.
constexpr int restore_codes_waiting = 5064;
constexpr int restore_code_link_refused = 5065;
constexpr int restore_code_transfer_started = 5066;
constexpr int restore_code_transfer_done = 5067;

// An unsigned decimal with nothing else; none for any other text.
std::optional<std::uint64_t> restore_decimal(const std::string& text) {
    // Nineteen digits cannot overflow: 9999999999999999999 is below 2^64. Twenty digits could, so
    // they are refused even where the value would fit.
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n;
}

std::string lower_text(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for a negative char, which bytes
    // above 127 can be.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The stub reads options.rest before the options are moved away: members are initialised in
// declaration order, and options_ is declared after stub_. The same order has client_ and token_
// ready for the stub.
restore_uploader_impl::restore_uploader_impl(boost::asio::io_service& io,
                                             boost::shared_ptr<http_client> client,
                                             std::string token, std::ostream& /*log*/,
                                             restore_uploader_options options)
    : io_service_(io), client_(std::move(client)), token_(std::move(token)),
      stub_(make_rest_api_stub(client_, token_, io, options.rest)),
      options_(std::move(options)) {}

restore_uploader_impl::~restore_uploader_impl() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    retry_timer_.reset();
    paused_ = true;
}

std::shared_ptr<restore_uploader>
make_restore_uploader(boost::asio::io_service& io, const boost::shared_ptr<http_client>& client,
                      const std::string& token, std::ostream& log,
                      const restore_uploader_options& options) {
    // Shared ownership is required: the handlers get the uploader through weak_from_this, which is
    // empty for an object no shared_ptr owns, and their replies would then be ignored.
    return std::make_shared<restore_uploader_impl>(io, client, token, log, options);
}

void restore_uploader_impl::drop_unlinked() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
        // The running upload stays even without a link: its request is still out, and the
        // duplicate check in upload() and the waiting code both see it through queue_.
        if (it->second->href.empty() && it->first != current_key_)
            it = queue_.erase(it);
        else
            ++it;
    }
    for (auto it = retry_set_.begin(); it != retry_set_.end();) {
        // No check for the running upload is needed here, as fail_upload clears current_key_
        // before it parks an entry.
        if (it->second->href.empty())
            it = retry_set_.erase(it);
        else
            ++it;
    }
}

void restore_uploader_impl::upload(const util::path& file, const std::string& md5,
                                   const std::string& sha256, std::uint64_t size) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Contents are told apart by SHA-256 alone, so a second file with the same hash is ignored
    // while the first is queued, running or parked. Once that one has finished or been dropped,
    // the hash is accepted again.
    if (queue_.count(sha256) || retry_set_.count(sha256))
        return;
    auto ctx = std::make_shared<restore_upload_context>();
    ctx->id = ++last_id_;
    ctx->path = file;
    ctx->md5 = md5;
    ctx->sha256 = sha256;
    ctx->size = size;
    queue_.emplace(sha256, ctx);
    start_next();
}

void restore_uploader_impl::resume() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    paused_ = false;
    start_next();
}

void restore_uploader_impl::pause() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Only the wait is called off. A request already under way runs on, and its handler still
    // records the outcome, but start_next starts nothing more until resume().
    retry_timer_.reset();
    paused_ = true;
}

std::vector<int> restore_uploader_impl::take_activity_codes() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    std::vector<int> codes = std::exchange(activity_codes_, {});
    // A running upload counts too, since it stays in queue_ until it ends. A call during a first
    // transfer can thus return 5066 and 5064, and the next one 5064 alone.
    if (!queue_.empty() || !retry_set_.empty())
        codes.push_back(restore_codes_waiting);
    return codes;
}

void restore_uploader_impl::start_next() {
    if (paused_ || !current_key_.empty() || queue_.empty())
        return;
    // Entries that used up their starts go without an activity code. With 20 starts behind it an
    // entry runs once more and reaches 21; when it comes round again it is erased here.
    while (queue_.begin()->second->attempts >= most_starts) {
        queue_.erase(queue_.begin());
        if (queue_.empty())
            return;
    }
    const context_ptr ctx = queue_.begin()->second;
    current_key_ = queue_.begin()->first;
    ++ctx->attempts;
    if (ctx->href.empty())
        request_upload_link(ctx);
    else
        check_uploaded_part(ctx);
}

void restore_uploader_impl::request_upload_link(const context_ptr& ctx) {
    // An empty href marks the upload as having no link, so if this request fails for now, the next
    // start asks for a link again instead of probing an old one.
    ctx->method.clear();
    ctx->href.clear();
    util::query_parameters query;
    query.emplace("md5", ctx->md5);
    query.emplace("sha256", ctx->sha256);
    query.emplace("size", std::to_string(ctx->size));
    std::weak_ptr<restore_uploader_impl> weak = weak_from_this();
    pending_[ctx->id] = stub_->send(
        "/v1/disk/restore/upload", "PUT", query,
        [weak, ctx](const rest_api_result& r, const boost::property_tree::ptree& t) {
            if (auto self = weak.lock())
                self->on_url_received(ctx, r, t);
        },
        topic_, std::string(), false);
}

void restore_uploader_impl::on_url_received(const context_ptr& ctx, const rest_api_result& result,
                                            const boost::property_tree::ptree& reply) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // Erased before the next step, because upload_file stores its own canceller under the same id.
    pending_.erase(ctx->id);
    if (!result.succeeded()) {
        // A refusal by the API is final and drops the upload; any other failure parks it for a
        // later start.
        if (result.code == rest_api_result::non_2xx_status) {
            activity_codes_.push_back(restore_code_link_refused);
            fail_upload(ctx, false);
        } else {
            fail_upload(ctx, true);
        }
        return;
    }
    // 201 ends the upload with no transfer, so neither transfer code is recorded.
    if (result.http_status == 201) {
        finish_upload(ctx);
        return;
    }
    const auto method = reply.get_optional<std::string>("upload_link.method");
    const auto href = reply.get_optional<std::string>("upload_link.href");
    // The file and, for some hosts, the token go to this URL: only over TLS.
    if (!method || !href || lower_text(util::uri(*href).scheme) != "https") {
        fail_upload(ctx, false);
        return;
    }
    ctx->method = *method;
    ctx->href = *href;
    activity_codes_.push_back(restore_code_transfer_started);
    upload_file(ctx, 0);
}

bool restore_uploader_impl::may_authorize(const std::string& url) const {
    if (token_.empty())
        return false;
    const std::string host = lower_text(util::uri(url).host);
    if (host.empty())
        return false;
    for (const std::string& entry : options_.authorization_domains) {
        const std::string domain = lower_text(entry);
        // An empty entry would match any host that ends in a dot, as only the last character would
        // be compared.
        if (domain.empty())
            continue;
        // The dot check keeps lookalikes out. For the entry "b.c", the host "a.b.c" has a dot at
        // index 5 - 3 - 1 = 1 and matches, while "ab.c" has "a" at index 0 and does not. The size
        // check comes first so that the index cannot wrap.
        if (host == domain ||
            (host.size() > domain.size() &&
             host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
             host[host.size() - domain.size() - 1] == '.'))
            return true;
    }
    return false;
}

void restore_uploader_impl::send_to_href(
    const context_ptr& ctx, const std::string& method, bool transfer, std::uint64_t offset,
    void (restore_uploader_impl::*handler)(const context_ptr&, const boost::system::error_code&,
                                           const response_ptr&)) {
    http::header_map headers;
    headers.emplace("Accept-Encoding", "gzip");
    if (may_authorize(ctx->href))
        headers.emplace("Authorization", "OAuth " + token_);
    if (transfer)
        headers.emplace("X-Disk-Uploader-Wait-Complete-Upload", "true");
    auto info = boost::make_shared<generic_request_info>(method, ctx->href, headers, std::string());
    info->url = ctx->href;
    info->log_tag = topic_;
    generic_request_params params;
    params.read_body = transfer;
    params.redirects_left = 5;
    // The client still drops it when a redirect leaves the origin.
    params.drop_authorization = 0;
    // A probe names no file and leaves the body unread; its answer is in the status and headers.
    if (transfer) {
        params.upload_path = ctx->path.string();
        params.upload_offset = offset;
    }
    std::weak_ptr<restore_uploader_impl> weak = weak_from_this();
    pending_[ctx->id] = client_->request(
        info, params,
        [weak, ctx, handler](const boost::system::error_code& ec, response_ptr response) {
            if (auto self = weak.lock())
                ((*self).*handler)(ctx, ec, response);
        });
}

void restore_uploader_impl::upload_file(const context_ptr& ctx, std::uint64_t offset) {
    send_to_href(ctx, ctx->method, true, offset, &restore_uploader_impl::on_file_uploaded);
}

void restore_uploader_impl::on_file_uploaded(const context_ptr& ctx,
                                             const boost::system::error_code& ec,
                                             const response_ptr& response) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    pending_.erase(ctx->id);
    // Status 0 means no status line was read: the transfer did not end, so
    // it is tried again like a transport failure.
    if (ec || (response && response->status == 0)) {
        fail_upload(ctx, true);
        return;
    }
    // An answer outside 200 to 299 is final: the upload is dropped, not parked.
    if (!response || response->status < 200 || response->status > 299) {
        fail_upload(ctx, false);
        return;
    }
    activity_codes_.push_back(restore_code_transfer_done);
    finish_upload(ctx);
}

void restore_uploader_impl::check_uploaded_part(const context_ptr& ctx) {
    send_to_href(ctx, "HEAD", false, 0, &restore_uploader_impl::on_unfinished_chunk_info);
}

void restore_uploader_impl::on_unfinished_chunk_info(const context_ptr& ctx,
                                                     const boost::system::error_code& ec,
                                                     const response_ptr& response) {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    pending_.erase(ctx->id);
    if (ec || !response) {
        fail_upload(ctx, bool(ec));
        return;
    }
    if (response->status >= 200 && response->status <= 299) {
        auto it = response->headers.find("Content-Length");
        if (it != response->headers.end()) {
            const auto held = restore_decimal(it->second);
            // The length in the probe's reply is taken as the number of bytes the host holds: with
            // "1000" the transfer goes on from offset 1000.
            if (held && *held != 0) {
                upload_file(ctx, *held);
                return;
            }
        }
    }
    // Nothing to resume, so the upload begins anew with a fresh link. This belongs to the same
    // start and is not counted again.
    request_upload_link(ctx);
}

void restore_uploader_impl::finish_upload(const context_ptr& ctx) {
    queue_.erase(ctx->sha256);
    // start_next returns at once while a current key is set, so it must be cleared first.
    current_key_.clear();
    start_next();
}

void restore_uploader_impl::fail_upload(const context_ptr& ctx, bool retry) {
    current_key_.clear();
    queue_.erase(ctx->sha256);
    if (retry) {
        retry_set_[ctx->sha256] = ctx;
        // One timer serves all parked uploads. With a wait of 300 s, a failure at 0 s arms it, and
        // one at 200 s joins the same wait with 100 s left.
        if (!paused_ && !retry_timer_) {
            std::weak_ptr<restore_uploader_impl> weak = weak_from_this();
            const rest_clock& clock = options_.rest.clock;
            retry_timer_ = clock.arm(io_service_, clock.now() + options_.retry_wait, [weak] {
                if (auto self = weak.lock())
                    self->on_retry_timer();
            });
        }
    }
    start_next();
}

void restore_uploader_impl::on_retry_timer() {
    boost::recursive_mutex::scoped_lock lock(mutex_);
    // pause() takes the handle away, so a timer handler that was already on its way finds none and
    // changes nothing.
    if (!retry_timer_)
        return;
    retry_timer_.reset();
    if (!queue_.empty()) {
        start_next();
        return;
    }
    if (retry_set_.empty())
        return;
    // queue_ is empty here, so the swap hands over every parked upload and leaves retry_set_
    // empty. Links and start counts go along, which lets cut-off transfers resume.
    queue_.swap(retry_set_);
    start_next();
}

} // namespace velbox::core::detail
