// The token command's login: a temporary core, the device-code login started
// on it, and the listener that answers the core's authorisation events.
#pragma once

#include "src/commands.h"
#include "src/daemon_client.h"

#include "core/core/facade/core_impl.h"
#include "core/core/facade/core_listeners.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace velbox {

// The login's own core: no facade, no sync folder; its holder is what the
// authorisation events name as their source.
using token_core = boost::shared_ptr<core::detail::core_impl>;

class token_command::implementation
    : public core::basic_core_auth_events<token_core>,
      public std::enable_shared_from_this<token_command::implementation> {
public:
    // A new core, ready for prepare.
    static token_core make_core();

    // The whole login: a core of its own prepared, the device-code login
    // started, the token awaited and the core shut down. Failures leave as
    // exceptions whose text is the message to show.
    std::string run(const options& opts);

    // The steps of run, for a login that starts another way. `core` must
    // outlive wait_and_shut_down.
    void prepare(token_core& core, const options& opts);
    void start_device_login();
    std::string wait_and_shut_down();
    // A password grant for `login` and `password`, reporting here.
    void start_password_grant(const std::string& captcha_key, const std::string& captcha_answer,
                              bool captcha_as_url);

    void on_user_code(token_core&, const std::string& code, const std::string& address,
                      int seconds) override;
    void on_token(token_core&, const std::string& token, const std::string&) override;
    void on_auth_error(token_core&, int error) override;
    void on_auth_refused(token_core&) override;
    void on_captcha_image(token_core&, const std::string&, const std::string&,
                          const std::vector<char>&) override;
    void on_captcha_url(token_core&, const std::string& key, const std::string& url) override;

    quiet_promise<std::string> token_promise;
    std::string login;
    std::string password;
    std::int32_t code_lifetime = 0;

private:
    static std::string refused_text();
    void fail(const std::string& text);
    // The core's callback: the events reach this listener through the relay.
    core::detail::core_impl::auth_callback_ptr relay();

    // The caller's holder, not a share of the core: the core keeps the
    // callback, and the callback must not keep the core.
    token_core* core_ = nullptr;
};

} // namespace velbox
