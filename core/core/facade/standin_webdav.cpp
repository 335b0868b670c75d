// Least forms of the WebDAV and data-sync requests the core object asks for:
// the quota and trash PROPFINDs, reading only the figures they report, and
// the remote configuration's manager with its completion.
#include "core/core/facade/core_impl.h"

#include "core/core/facade/standin_services.h"

#include <boost/iostreams/filtering_stream.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include <charconv>

namespace velbox::core::detail {

namespace {

using boost::system::error_code;

// In characters. A body that outgrows this limit is reported like a failed transfer, with status
// 0.
constexpr std::uint64_t multistatus_limit = 64 * 1024;

// The decimal text of the first element of that local name (any prefix).
std::optional<std::uint64_t> element_number(const std::string& body, const std::string& name) {
    // `name` goes into the pattern unescaped, so it must hold no regex metacharacters. The digits
    // must fill the element: `<d:empty>1</d:empty>` gives 1, while an element with attributes or
    // with spaces around the number is passed over.
    const boost::regex e("<(?:[A-Za-z][-.\\w]*:)?" + name + ">([0-9]{1,20})</");
    boost::smatch m;
    if (!boost::regex_search(body, m, e))
        return std::nullopt;
    std::uint64_t value = 0;
    // A named copy, because `from_chars` works on pointers that must stay valid through the check
    // below.
    const std::string digits = m[1].str();
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Twenty digits can still overflow 64 bits: 99999999999999999999 matches the pattern but ends
    // here as no value.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Outcome code for the finish calls: 1 when authorization is refused, 2 for a 207 whose figures
// were read, 0 for everything else, including a 207 with figures missing and the failure status 0.
int kind_of(int status, bool read) {
    if (status == 401 || status == 403)
        return 1;
    return status == 207 && read ? 2 : 0;
}

// Adds a slash where the base lacks one: "a" and "a/" both give "a/trash/" for "trash/". An empty
// base gives "/trash/".
std::string join_slash(std::string base, const std::string& rest) {
    if (base.empty() || base.back() != '/')
        base += '/';
    return base + rest;
}

} // namespace

// Runs request, response head and body as a chain of strand handlers. `done` is called with
// `mutex_` held, so it must not lock it again. It gets status 0 and close set when the transfer
// fails at any stage.
void core_impl::standin_propfind(const std::shared_ptr<stream_request>& stream,
                                 const std::string& url, propfind_done done) {
    // Shared by the handlers, so the headers, the body and the output chain outlive this call and
    // last until the final handler is gone.
    struct state {
        http::header_map response;
        boost::shared_ptr<std::string> body = boost::make_shared<std::string>();
        boost::iostreams::filtering_ostream out;
    };
    auto st = std::make_shared<state>();
    http::header_map headers;
    add_request_headers(headers, false, url);
    // Asks for the properties of the resource itself, without its children.
    headers.emplace("Depth", "0");
    // Keeps the core alive while handlers are pending, which is what lets the callers' `done`
    // capture a bare `this`.
    auto self = self_as<core_impl>();
    auto read_body = [self, stream, st, done](int status, bool close) {
        st->out.push(string_sink(st->body, multistatus_limit), 4096);
        stream->async_read(
            st->out, self->strand_.wrap([self, st, status, close, done](const error_code& ec) {
                bool failed = static_cast<bool>(ec);
                try {
                    // Closing the chain pushes the last buffered bytes into the body, so it has to
                    // happen before the body is read, and the size limit may first be hit here.
                    st->out.reset();
                } catch (...) {
                    failed = true; // too long
                }
                boost::mutex::scoped_lock lock(self->mutex_);
                if (failed)
                    done(0, std::string(), true);
                else
                    done(status, *st->body, close);
            }));
    };
    auto on_head = [self, st, url, done, read_body](const error_code& ec, std::int64_t status) {
        boost::mutex::scoped_lock lock(self->mutex_);
        // Comes before the error check, so failed reads of the head are processed too.
        self->process_response_status(ec, unsigned(status), st->response, url);
        if (ec || status <= 0 || status > 999) {
            done(0, std::string(), true);
            return;
        }
        const bool close = is_connection_close(st->response);
        // Other statuses pass on an empty body, in which `element_number` finds nothing.
        if (status == 207)
            read_body(int(status), close);
        else
            done(int(status), std::string(), close);
    };
    stream->async_request("PROPFIND", url, headers,
                          strand_.wrap([self, stream, st, done, on_head](const error_code& ec) {
                              if (ec) {
                                  boost::mutex::scoped_lock lock(self->mutex_);
                                  done(0, std::string(), true);
                                  return;
                              }
                              stream->async_read_response(&st->response,
                                                          self->strand_.wrap(on_head));
                          }),
                          connection_, ssl_context_setup_);
}

void core_impl::schedule_trash_poll(int reason) {
    // The periodic polls (reasons 1 to 3) are the WebDAV layer's.
    if (reason == 0)
        send_quota_propfind();
}

void core_impl::send_quota_propfind() {
    const std::string url = remote_root() + "/";
    auto request = make_request(url);
    if (!request)
        return;
    auto stream = util::make_pool_io_object<stream_request, 1>(pool_, request);
    quota_request_ = stream;
    standin_propfind(stream, url, [this, stream](int status, const std::string& body, bool close) {
        finish_stream_request(stream, status == 0 || close);
        const auto used = element_number(body, "quota-used-bytes");
        const auto available = element_number(body, "quota-available-bytes");
        // Tests presence, not value: an available figure of 0 still counts as read.
        const bool read = used && available;
        // The two main figures are required, the other two fall back to 0. A 207 with just the
        // used figure leaves the quota untouched and finishes with kind 0.
        if (status == 207 && read)
            set_quota(*used, *available, element_number(body, "max-file-size").value_or(0),
                      element_number(body, "trash-used-bytes").value_or(0), 0, false, false);
        finish_quota_request(kind_of(status, read));
    });
}

void core_impl::trash_query_request() {
    const std::string url = join_slash(disk_url(), "trash/");
    auto request = make_request(url);
    if (!request)
        return;
    auto stream = util::make_pool_io_object<stream_request, 1>(pool_, request);
    trash_state_request_ = stream;
    standin_propfind(stream, url, [this, stream](int status, const std::string& body, bool close) {
        const auto empty = element_number(body, "empty");
        // The element is a flag, so a number such as 2 counts as unread and the previous trash
        // state stays.
        const bool read = empty && *empty <= 1;
        if (status == 207 && read) {
            trash_state_ = int(*empty);
            trash_known_ = true;
        }
        finish_trash_state_request(stream, kind_of(status, read), status == 0 || close);
    });
}

namespace {

// Reads the public configuration database's snapshot through the core's
// generic requests.
class standin_config_manager : public disk_config_manager {
public:
    // The weak reference keeps the manager from prolonging the core's life. Once the core is gone,
    // a request returns without calling `done`.
    standin_config_manager(boost::weak_ptr<core_impl> core, std::string base)
        : core_(std::move(core)), base_(std::move(base)) {}

    // Called with the core mutex held, as the request step does.
    void request_config(const std::string&, const std::string&, const std::string& prefix,
                        completion done) override {
        auto core = core_.lock();
        if (!core)
            return;
        const std::string url =
            base_ + "/v1/data/app/databases/.pub." + prefix + "_velbox_config_db_v1/snapshot";
        auto request = core_impl::generic_request_info::from_url("GET", url);
        core->add_request_headers(request->headers, false, url);
        core->send_generic_request(
            request, core_impl::generic_request_params(),
            [done, prefix](const error_code& ec,
                           std::shared_ptr<core_impl::generic_response_info> response) {
                if (ec || !response || response->status != 200) {
                    done(1, nullptr);
                    return;
                }
                auto config = parse_config_snapshot(response->body);
                // Set here from the request, since the parser is given just the response body.
                if (config)
                    config->prefix = prefix;
                done(config ? 0 : 1, config);
            });
    }

private:
    boost::weak_ptr<core_impl> core_;
    std::string base_;
};

} // namespace

std::shared_ptr<detail::disk_config_manager>
core_impl::make_disk_config_manager(const std::string&) {
    // The base address is copied into the manager, so a later change of the setting does not reach
    // it.
    return std::make_shared<standin_config_manager>(weak_self_as<core_impl>(),
                                                    settings_.data_sync_base);
}

// Takes `mutex_` itself, so the caller must not hold it, and runs `completion` under it. Code 1
// with a null config keeps the stored configuration but resets both limits below through null. A
// non-empty config without "StableBuild" becomes code 5 and changes neither.
void core_impl::apply_remote_config(int code, const std::shared_ptr<velbox_config>& config,
                                    const config_completion& completion) {
    boost::mutex::scoped_lock lock(mutex_);
    if (code == 0 && (!config || !config->values.count("StableBuild"))) {
        log_ << "Empty config error \a" << std::endl;
        code = 5;
    }
    // Runs before the new configuration is stored, so `config_state_` still holds the previous one
    // during the call.
    if (completion)
        completion(code, config);
    if (code == 0)
        config_state_.config = config;
    // --- d16: the download retry limit follows every configuration read,
    // an empty one included ---
    if (code == 0 || !config || config->values.empty())
        apply_retry_policy(code == 0 ? config.get() : nullptr);
    // --- end of d16 ---
    // --- d17: the delta GET's Range cap follows the same reads ---
    if (code == 0 || !config || config->values.empty())
        apply_delta_range_limit(code == 0 ? config.get() : nullptr);
    // --- end of d17 ---
}

std::shared_ptr<detail::cloud_operations>
core_impl::make_cloud_operations(const boost::shared_ptr<http_client>& client,
                                 const std::string& token, boost::asio::io_service& io,
                                 std::ostream&) {
    // Without a client or a token there is no tracker, and callers must expect null.
    if (!client || token.empty())
        return nullptr;
    return std::make_shared<standin_cloud_operations>(client, token, settings_.rest_api_base, io);
}

} // namespace velbox::core::detail
