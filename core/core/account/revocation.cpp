// Token revocation: one form POST to the OAuth server's "/revoke_token"
// through the core's free-form requests, outside the authorisation slot.
#include "core/core/account/account_side.h"

#include "core/core/base/core_requests.h"
#include "core/util/json_depth.h"
#include "core/util/uri.h"

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace velbox::core::detail {

using boost::system::error_code;

void account_side::revoke_token(const std::string& token, revoke_completion completion) {
    boost::mutex::scoped_lock lock(mutex_);
    const std::string origin = settings_.oauth_origin;
    if (util::uri(origin).scheme != "https") {
        // The token goes nowhere but over TLS.
        log_ << "Auth token revocation refused: the OAuth server's origin is not https"
             << std::endl;
        const error_code refused =
            make_error_code(boost::system::errc::protocol_not_supported);
        pool_.get_io_service().post([completion, refused] { completion(refused, nullptr, false); });
        return;
    }
    auto request = std::make_shared<generic_request_info>();
    request->method = "POST";
    request->origin = origin;
    request->path = "/revoke_token";
    add_request_headers(request->headers, true, origin);
    // Every value is escaped, so that no value can add a field of its own.
    request->body = "access_token=" + form_escape(token) + "&client_id=" +
                    form_escape(client_id_) + "&client_secret=" + form_escape(client_secret_);
    request->bypass_proxy = false;
    generic_request_params params;
    params.read_body = true;
    params.redirects_left = 0;
    params.redirect_authorization = 1;
    auto self = self_as<account_side>();
    send_generic_request(request, params,
                         [self, completion](const error_code& ec,
                                            std::shared_ptr<generic_response_info> response) {
                             self->on_token_revoked(ec, response, completion);
                         });
}

void account_side::on_token_revoked(const error_code& ec,
                                    const std::shared_ptr<generic_response_info>& response,
                                    const revoke_completion& completion) {
    boost::mutex::scoped_lock lock(mutex_);
    bool revoked = false;
    if (!ec && response) {
        revoked = response->status >= 200 && response->status <= 299;
        const std::string status = http_status_text(int(response->status));
        try {
            boost::property_tree::ptree tree;
            util::read_json_bounded(response->body, tree);
            const auto error = tree.get_optional<std::string>("error");
            const auto description = tree.get_optional<std::string>("error_description");
            if (error || description) {
                if (error && *error == "unsupported_token_type")
                    revoked = true;
                log_ << "Auth token revocation failed with error: ";
                if (error)
                    log_ << '"' << *error << "\" ";
                if (description)
                    log_ << '"' << *description << '"';
                log_ << " " << status << std::endl;
            } else {
                log_ << "Auth token revocation seems to be successful. " << status << std::endl;
            }
        } catch (const std::exception& e) {
            log_ << "Auth error on parsing json data: \"" << e.what() << "\" " << status
                 << std::endl;
        } catch (...) {
            log_ << "Auth unknown error on parsing json data " << status << std::endl;
        }
        write_activity(revoked ? "5052" : "5053", false);
    }
    pool_.get_io_service().post(
        [completion, ec, response, revoked] { completion(ec, response, revoked); });
}

} // namespace velbox::core::detail
