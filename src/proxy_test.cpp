/*
 * Asks the service two things and blocks until it answers: whether a proxy lets the core reach it,
 * and which uid the account has. Both turn an asynchronous core event into a return value in the
 * same way: a fresh promise is stored under a mutex, the request goes out, and the event handler
 * sets the promise the caller waits on. The proxy test reuses one core for the process, while a
 * uid query builds a core wrapper for itself and drops it on return.
 */
#include "src/proxy_test.h"

#include "src/app_settings.h"
#include "src/client_utils.h"
#include "src/core_settings.h"
#include "src/core_wrapper.h"
#include "src/messages.h"
#include "src/system_proxy.h"

#include "core/core/facade/core_impl.h"

#include <optional>

namespace velbox {

bool test_proxy_connection(const std::string& scheme, const std::string& host, std::uint64_t port,
                           const std::string& login, const std::string& password) {
    // Made on first use and kept: its core and event thread serve every test
    // of the process.
    static std::mutex mutex;
    static std::shared_ptr<utils::proxy_test> test;
    std::shared_ptr<utils::proxy_test> t;
    {
        // The lock covers just the creation and the copy of the pointer; the test, which waits for
        // the network, runs after it is released.
        std::lock_guard<std::mutex> lock(mutex);
        if (!test)
            test = std::make_shared<utils::proxy_test>();
        t = test;
    }
    return t->run(scheme, host, port, login, password);
}

namespace utils {

// The promise exists from the start, so a core event that arrives before the first run still finds
// one to set.
proxy_test::proxy_test() : promise_(std::make_shared<quiet_promise<bool>>()) {
    use_service_settings();
    core_.core()->set_version(client_version);
}

void proxy_test::use_service_settings() {
    const auto& core = core_.core();
    apply_service_settings(*core);
    core->set_disk_url(settings().storage_url + "/disk");
}

// Winds the core down while the other members are still alive. core_ is declared last and so
// destroyed first, which lets mutex_ and promise_ outlive it for handlers that call current().
proxy_test::~proxy_test() {
    const auto& core = core_.core();
    core->stop_connection_tests_and_wait();
    core->stop_purge_requests();
    core->flush_install_events();
    core->request_trash_state_sync();
    core->request_quota_sync();
    core->set_network_enabled(false);
    core->stop_and_wait();
    core->shutdown();
}

// Hands out a shared copy taken under the lock: the handler then sets it without holding mutex_,
// and the promise stays alive even if run replaces it meanwhile.
std::shared_ptr<quiet_promise<bool>> proxy_test::current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return promise_;
}

bool proxy_test::run(std::string scheme, std::string host, std::uint64_t port, std::string login,
                     std::string password) {
    // Stored before the request is sent. In the other order a quick reply would set the previous
    // promise, and the wait at the end would not return.
    auto promise = std::make_shared<quiet_promise<bool>>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        promise_ = promise;
    }
    if (scheme == "no")
        return false;
    if (scheme == "auto") {
        // The parameters are taken by value and filled in here, so the messages and the connection
        // below use the scheme and host that were found instead of "auto".
        if (!get_system_proxy(scheme, host, port, login, password)) {
            print_to_stdout(translate(context::system_proxy, "System proxy settings not found") +
                            ". ");
            return true;
        }
        // The password is never shown.
        if (!login.empty() || !password.empty())
            print_to_stdout(format_text(context::system_proxy,
                                    "Using system proxy settings: {1}://{2}:********@{3}:{4}",
                                    scheme, login, host, std::to_string(port)) +
                            ".");
        else
            print_to_stdout(format_text(context::system_proxy,
                                    "Using system proxy settings: {1}://{2}:{3}", scheme, host,
                                    std::to_string(port)) +
                            ".");
    }
    std::optional<std::string> user, secret;
    // One non-empty value sends both: login "u" with no password gives user "u" and an empty
    // secret, while two empty strings leave both optionals unset.
    if (!login.empty() || !password.empty()) {
        user = login;
        secret = password;
    }
    // The process's settings may have been replaced since the last test
    // (one process serving several services in turn): the test asks the
    // current one.
    use_service_settings();
    core_.core()->configure_connection(scheme, host, static_cast<std::uint16_t>(port), user,
                                       secret);
    core_.test_connection(std::string(), make_core_events_handler(&core_, this));
    return promise->get_future().get();
}

// A refused authorization is still an answer, and it came back through the proxy, so the test
// passes.
void proxy_test::on_test_unauthorized(F*) {
    current()->set(true);
}

void proxy_test::on_test_failed(F*) {
    current()->set(false);
}

void proxy_test::on_test_succeeded(F*, const std::string&, const std::string&) {
    current()->set(true);
}

std::string get_uid_from_token(const options& opts) {
    class get_uid_command : public basic_event_demux {
    public:
        std::string run(const options& o) {
            auto promise = std::make_shared<quiet_promise<std::string>>();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                promise_ = promise;
            }
            core_wrapper wrapper;
            const core_settings s(o);
            s.apply_to_core(wrapper.core());
            wrapper.facade().request_userinfo(
                userinfo_url(), make_core_events_handler(&wrapper.facade(), this), 1);
            return promise->get_future().get();
        }
        void on_userinfo(F*, int result, userinfo_record r, int) override {
            std::shared_ptr<quiet_promise<std::string>> p;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                p = promise_;
            }
            // A failed query also sets the promise, with an empty uid; otherwise run would wait
            // for ever.
            p->set(result == 0 ? r.uid : std::string());
        }

    private:
        std::mutex mutex_;
        std::shared_ptr<quiet_promise<std::string>> promise_;
    };
    static get_uid_command command;
    return command.run(opts);
}

} // namespace utils

// Queries the service for the uid and blocks until it replies, so it is no cheap accessor.
bool options::sync_dir_owner_matches() const {
    return sync_folder_owner_matches(require("dir"), utils::get_uid_from_token(*this));
}

} // namespace velbox
