#include "src/token_command.h"

#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/daemon_client.h"
#include "src/install_device.h"
#include "src/install_id.h"
#include "src/messages.h"
#include "src/system_proxy.h"
#include "src/text_utils.h"
#include "src/user_paths.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>

#include <optional>
#include <stdexcept>

namespace velbox {

namespace {

std::exception_ptr token_failure(const std::string& text) {
    return std::make_exception_ptr(std::runtime_error(text));
}

} // namespace

token_core token_command::implementation::make_core() {
    auto core = boost::make_shared<core::detail::core_impl>();
    core->install_callbacks();
    core->start_periodic_timer();
    return core;
}

std::string token_command::implementation::run(const options& opts) {
    token_core core = make_core();
    prepare(core, opts);
    start_device_login();
    return wait_and_shut_down();
}

void token_command::implementation::prepare(token_core& core, const options& opts) {
    login.clear();
    password.clear();
    apply_service_settings(*core);
    const std::string id = installation_id();
    core->start_activity_logger(util::path(), std::string(), client_version, id);
    core->set_disk_url(settings().storage_url + "/disk");
    core->set_version(client_version);
    core->set_installation_id(id);
    std::string device, os;
    install_device_info(device, os);
    core->set_install_device(device, os);
    try {
        std::string text;
        opts.get("proxy", text);
        std::string scheme, host, proxy_login, proxy_password;
        std::uint16_t port = 0;
        bool has_login = false;
        if (parse_proxy_setting(text, scheme, host, port, has_login, proxy_login,
                                proxy_password)) {
            std::optional<std::string> user, secret;
            if (has_login) {
                user = proxy_login;
                secret = proxy_password;
            }
            core->configure_connection(scheme, host, port, user, secret);
        }
    } catch (const std::exception&) {
        // An unusable proxy text: the login goes without a proxy.
    }
    core_ = &core;
}

core::detail::core_impl::auth_callback_ptr token_command::implementation::relay() {
    auto self = shared_from_this();
    token_core* holder = core_;
    return std::make_shared<core::detail::core_impl::auth_callback>(
        [holder, self](const std::list<core::core_auth_event>& events) {
            core::relay_auth_events(*holder, events, *self);
        });
}

void token_command::implementation::start_device_login() {
    const auto client = (*core_)->oauth_client();
    (*core_)->request_token(relay(), client.client_id, client.client_secret);
}

std::string token_command::implementation::wait_and_shut_down() {
    std::string token;
    std::exception_ptr error;
    try {
        token = token_promise.get_future().get();
    } catch (...) {
        error = std::current_exception();
    }
    // Success or not, the core's work ends before anything leaves.
    const auto& core = *core_;
    core->stop_auth_and_wait();
    core->stop_and_wait();
    core->shutdown();
    if (error)
        std::rethrow_exception(error);
    return token;
}

void token_command::implementation::start_password_grant(const std::string& captcha_key,
                                                         const std::string& captcha_answer,
                                                         bool captcha_as_url) {
    const auto client = (*core_)->oauth_client();
    (*core_)->request_password_token(
        relay(), client.origin, login, password, client.client_id, client.client_secret, captcha_key,
        captcha_answer, captcha_as_url);
}

void token_command::implementation::on_user_code(token_core&, const std::string& code,
                                                 const std::string& address, int seconds) {
    code_lifetime = seconds;
    print_to_stdout(format_text(context::status,
                                "Go to the page {2} and enter the code \u2018{1}\u2019 within "
                                "{3} seconds. Make sure you're logged in to the browser with "
                                "the right account.",
                                code, address, std::to_string(seconds)));
}

void token_command::implementation::on_token(token_core&, const std::string& token,
                                             const std::string&) {
    token_promise.set(token);
}

void token_command::implementation::on_auth_error(token_core&, int error) {
    std::string text;
    switch (error) {
    case 0:
        text = translate(context::error, "SSL connection failure");
        break;
    case 1:
        text = translate(context::error, "service unavailable");
        break;
    case 2:
        text = format_text(context::error,
                           "You did not enter the code in {1} seconds. Log in again with the "
                           "'token' command.",
                           std::to_string(code_lifetime));
        break;
    default:
        text = refused_text();
        break;
    }
    fail(text);
}

void token_command::implementation::on_auth_refused(token_core&) {
    fail(refused_text());
}

void token_command::implementation::on_captcha_image(token_core&, const std::string&,
                                                     const std::string&,
                                                     const std::vector<char>&) {
    fail(translate(context::error, "amount of log-in attempts exceeded, try later"));
}

void token_command::implementation::on_captcha_url(token_core&, const std::string& key,
                                                   const std::string& url) {
    try {
        print_to_stdout(translate(context::error, "Enter the characters from the captcha image:") +
                        url + "\n");
        const std::string answer = read_line_with_prompt(translate(context::error, "captcha:"));
        const std::string typed =
            read_line_with_prompt(translate(context::setup, "Enter username:") + " ");
        if (!std::cin)
            throw std::runtime_error(refused_text());
        const std::string prompt = fill_text(translate("Password for {1}:"), typed);
        login = normalise_login(typed);
        {
            scoped_echo_off quiet;
            password = read_line_with_prompt(prompt);
        }
        print_to_stdout("\n");
        if (!std::cin)
            throw std::runtime_error(refused_text());
        start_password_grant(key, answer, true);
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

std::string token_command::implementation::refused_text() {
    return translate(context::error,
                     "unable to log in, check username, password, and network settings");
}

void token_command::implementation::fail(const std::string& text) {
    token_promise.set_exception(token_failure(text));
}

int token_command::run(argument_list& arguments, options& opts) {
    std::string token;
    {
        const auto impl = std::make_shared<implementation>();
        token = impl->run(opts);
    }
    std::string file = token_file_path();
    std::string named;
    if (arguments.pop_front(named))
        file = named;
    else
        opts.get("auth", file);
    boost::system::error_code ec;
    const boost::filesystem::path parent = boost::filesystem::path(file).parent_path();
    if (!parent.empty() && !boost::filesystem::exists(parent, ec))
        boost::filesystem::create_directories(parent, ec);
    if (!write_token_file(file, token))
        throw std::runtime_error(translate(context::error, "failed to save token"));
    print_to_stdout(format_text(nullptr, "Token saved to {1}", file) + "\n");
    return 0;
}

command_base* create_token_command() {
    return new token_command;
}

} // namespace velbox
