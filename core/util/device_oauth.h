// OAuth access token by the device-code grant: asks the OAuth server for a
// device code and a user code, hands the user code and the verification
// address to its owner, then polls the token endpoint at the server's
// interval until a token comes, the code expires or the owner cancels. It
// sends no request and arms no timer itself: the owner gives it functions
// for both, and receives every result through its handlers.
#pragma once

#include <boost/system/error_code.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velbox::util {

class device_oauth {
public:
    enum class error_code {
        settings = 0, // a required parameter is missing at creation
        network = 1,  // the device-code request failed in transport
        request = 2,  // a reply had another status than 200 or was unreadable
        timeout = 3,  // the user code expired before a token came
        cancel = 4,   // the owner cancelled, or the client went while active
    };

    enum class log_severity { error = 0, warning = 1, info = 2 };

    using headers = std::map<std::string, std::string>;
    using response_handler =
        std::function<void(const boost::system::error_code&, int status, const std::string& body)>;

    struct parameters {
        std::string client_id;
        std::string client_secret;
        // Empty: a new random identifier; empty name: "linux".
        std::string device_id;
        std::string device_name;
        std::vector<std::string> scopes;
        // The OAuth server's host (and port, when not 443): the requests go to
        // "https://" + host, with it as "Host".
        std::string oauth_host = "oauth.orvenna.com";
        // Runs the callback once after the given seconds.
        std::function<void(int seconds, std::function<void()> callback)> set_timer_handler;
        // Sends one request and calls the handler exactly once.
        std::function<void(const std::string& method, const std::string& url, const headers& headers,
                           const std::string& body, response_handler handler)>
            http_request_handler;
        std::function<void(error_code, const std::string& message)> error_handler;
        std::function<void(const std::string& user_code, const std::string& verification_url,
                           int expires_in)>
            user_code_and_url_handler;
        std::function<void(const std::string& access_token, const std::string& expires_in)>
            token_handler;
        std::function<void(log_severity, const std::string&)> log_handler; // optional
    };

    // Destroying a client whose flow is neither cancelled nor failed reports
    // error `cancel`.
    virtual ~device_oauth() = default;
    // Sends the device-code request; results come through the handlers.
    virtual void start() = 0;
    // Ends the flow; reports `cancel` when it was not ended already.
    virtual void cancel() = 0;
};

// "settings", "network", "request", "timeout", "cancel"; "unknown" otherwise.
const char* error_code_name(device_oauth::error_code code);

// A new client, or none when a required parameter is missing (reported as
// error `settings` with "<name> is not defined").
std::shared_ptr<device_oauth> make_device_oauth(const device_oauth::parameters& parameters);

} // namespace velbox::util
