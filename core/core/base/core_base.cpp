/*
 * Builds the core with its logs, threads, test mode and first settings, and later installs
 * callbacks and replaces settings. The constructor starts one thread for io_service_ and one for
 * event_io_service_, each kept running by a work object. install_callbacks is a separate step for
 * when a shared pointer owns the core, because shared_from_this cannot work inside the
 * constructor. The setters take mutex_, while steady_now takes no lock.
 */
#include "core/core/base/core_base.h"


#include <boost/bind/bind.hpp>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace velbox::core::detail {

namespace {
constexpr std::uint64_t log_file_size = 10485760;
constexpr std::uint64_t core_log_kept = 10;
constexpr std::uint64_t core_log_kept_test = 100;
constexpr std::uint64_t push_log_kept = 3;
} // namespace

core_base::core_base()
    : io_work_(std::make_unique<boost::asio::io_service::work>(io_service_)),
      strand_(pool_.get_io_service()), log_(io_service_, log_file_size, core_log_kept, false),
      push_log_(log_file_size, push_log_kept), digest_bank_(pool_.get_io_service(), &log_),
      trinity_(log_), listing_delay_(pool_.get_io_service()),
      space_monitor_(std::make_shared<util::space_monitor>()) {
    os_ = "cli";
    session_id_ = new_session_id();
    // Started before the try block, so a throw inside it must stop and join this thread. io_work_
    // keeps run() from returning while the service is idle.
    io_thread_ = std::make_shared<boost::thread>([this] { io_service_.run(); });
    try {
        pool_.reserve_one();
        cpu_limiter_ = std::make_shared<util::cpu_load_limiter>();
        cpu_limiter_->set_load(0.25);
        read_test_mode();
        event_work_ = std::make_unique<boost::asio::io_service::work>(event_io_service_);
        // Last in the block, so if anything here throws there is no event thread to join.
        event_thread_ = boost::thread([this] { event_io_service_.run(); });
    } catch (...) {
        // Members are destroyed in reverse order, but thread A must end first.
        io_work_.reset();
        io_service_.stop();
        io_thread_->join();
        throw;
    }
    pinned_keys_ = settings_.pinned_keys;
    trinity_.set_ignore_pattern("[.]sync");
    client_id_ = settings_.client_id;
    client_secret_ = settings_.client_secret;
    forced_diff_delay_ = boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
    // The configuration reload draws its delay from rand().
    std::srand(static_cast<unsigned>(std::clock()));
}

core_base::~core_base() {
    // The operations tracker writes into this core's log stream: a list
    // request still out when a core goes away without its teardown would
    // log into a stream that is gone.
    if (cloud_operations_)
        cloud_operations_->stop();
}

// The marker's presence alone turns test mode on; its contents, taken unchanged with any line end,
// become the parameter, and an empty or unreadable marker gives "test".
void core_base::read_test_mode() {
    const char* home = std::getenv("HOME");
    if (!home)
        return;
    const std::string marker = std::string(home) + "/Velbox.test_mode";
    if (::access(marker.c_str(), F_OK) != 0)
        return;
    test_mode_ = true;
    log_.buffer().set_keep_count(core_log_kept_test);
    std::ifstream in(marker, std::ios::binary);
    if (in)
        test_parameter_.assign(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
    if (test_parameter_.empty())
        test_parameter_ = "test";
}

void core_base::install_callbacks() {
    // The callbacks are kept in members of the core, so a strong pointer in them would keep it
    // alive for good.
    boost::weak_ptr<core_base> weak = shared_from_this();
    ssl_context_setup_ = [weak](http::tls_stream* stream) {
        if (auto core = weak.lock()) {
            core->setup_ssl_stream(stream);
            return;
        }
        // Without the core there is no policy to check against: the
        // connection fails rather than running unverified.
        static trust_store_cache none;
        prepare_tls_stream({}, none, stream);
    };
    trinity_handler_ = [weak](trinity::node* n, trinity::event e) {
        if (auto core = weak.lock())
            core->on_trinity_event(n, e);
    };
    trinity_.set_event_handler(trinity_handler_);
}

// Worked out once and kept: a change of root_ shows here only after normalized_root_ is reset.
const std::string& core_base::normalized_root() {
    if (!normalized_root_)
        normalized_root_ = std::make_unique<std::string>(
            util::path(root_.string(), util::path::normalized).string());
    return *normalized_root_;
}

void core_base::set_core_settings(const core_settings& settings) {
    boost::mutex::scoped_lock lock(mutex_);
    settings_ = settings;
    client_id_ = settings_.client_id;
    client_secret_ = settings_.client_secret;
    // pins_mutex_ is taken inside mutex_, so code needing both must keep that order. The pins and
    // tls_settings_ change together under it.
    boost::mutex::scoped_lock pins(pins_mutex_);
    pinned_keys_ = settings_.pinned_keys;
    leaf_pin_ = settings_.leaf_pin;
    tls_settings_.reset();
}

void core_base::set_core_timers(const core_timers& timers) {
    boost::mutex::scoped_lock lock(mutex_);
    timers_ = timers;
}

void core_base::set_steady_clock(steady_clock_function clock) {
    boost::mutex::scoped_lock lock(mutex_);
    steady_clock_ = std::move(clock);
}

// An empty function given to set_steady_clock brings back the real clock.
steady_time core_base::steady_now() const {
    return steady_clock_ ? steady_clock_() : std::chrono::steady_clock::now();
}

} // namespace velbox::core::detail
