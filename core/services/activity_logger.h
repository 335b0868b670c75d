// The activity logger: counts activity codes between two reports, keeps them
// in its storage file ("events" in the ".sync" folder) so that they survive a
// restart, and reports them to the activity click counter as one HTTPS GET
// whose path carries every code with its count.
#pragma once

#include "core/http/http_connection.h"
#include "core/http/http_request.h"
#include "core/util/path.h"

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/uuid/random_generator.hpp>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velbox::util {
namespace detail {

// Where reports go and how long the logger waits; tests shorten the delays.
struct activity_logger_settings {
    using duration = boost::posix_time::time_duration;
    std::string click_host = "click.orvenna.com"; // HTTPS on its default port
    duration save_delay = boost::posix_time::seconds(15);
    duration request_limit = boost::posix_time::seconds(30);
    duration retry_delay = boost::posix_time::seconds(5);
};

struct activity_entry {
    std::uint64_t count = 0;
    std::set<std::string> values;
    bool is_values = false;
    bool once = false; // never counts above 1; not stored
};

class activity_logger_impl : public std::enable_shared_from_this<activity_logger_impl> {
public:
    using ptime = boost::posix_time::ptime;
    using timer_ptr = std::shared_ptr<boost::asio::deadline_timer>;

    // 2013-01-01 00:00:00 UTC: the unset list time and the epoch of the stored one.
    static ptime unset_time();

    struct activity_list {
        std::map<std::string, activity_entry> entries; // byte-wise code order
        ptime time = unset_time();
        std::uint32_t t = 0; // seconds since 1970 at construction

        // Merges `other` in; true when this list held entries before.
        bool merge(const activity_list& other);
    };

    struct send_params {
        std::string path;
        std::uint64_t retry_count = 0; // not stored
    };
    using pending_list = std::list<std::shared_ptr<send_params>>;

    // The mark of the current storage layout, mixed into its digest.
    static constexpr char layout_mark[] = "vlbx-evt-2";

    // The image's device when it is read back: collects the bytes, and
    // closing parses them into the list and the reports.
    class file_sink {
    public:
        file_sink(std::shared_ptr<activity_list> list, std::shared_ptr<pending_list> reports)
            : list_(std::move(list)), reports_(std::move(reports)) {}
        std::size_t write(const char* data, std::size_t n);
        // Throws boost::system::system_error (invalid argument) on a damaged image.
        void close();

    private:
        std::shared_ptr<activity_list> list_;
        std::shared_ptr<pending_list> reports_;
        std::deque<char> queue_;
    };

    // The image's device when it is written: hands out a private copy.
    class file_source {
    public:
        explicit file_source(std::vector<unsigned char> image) : image_(std::move(image)) {}
        std::size_t read(char* data, std::size_t n);

    private:
        std::vector<unsigned char> image_;
        std::size_t taken_ = 0;
    };

    activity_logger_impl(boost::asio::io_service& io, path storage, std::string uid,
                         std::string version, std::string installation_id,
                         const core::http::http_connection& connection,
                         core::http::tls_setup_function tls_setup,
                         boost::posix_time::time_duration period,
                         activity_logger_settings settings = {});
    activity_logger_impl(const activity_logger_impl&) = delete;
    activity_logger_impl& operator=(const activity_logger_impl&) = delete;

    // Reads the storage file and merges it into the live counters.
    void load_stored();
    void set_identity(const std::string& uid, const std::string& version,
                      const std::string& installation_id,
                      const core::http::http_connection& connection,
                      boost::posix_time::time_duration period);
    void add_activity(const std::string& code, bool once);
    void add_activity_count(const std::string& code, std::uint64_t n);
    // `values` split at every ",", empty pieces kept.
    void add_activity_values(const std::string& code, const std::string& values);
    void send_if_running();
    void stop();
    bool is_storage_file(const path& p);
    bool has_activity(const std::string& code);

    // The stored image of a list and its reports, digest included.
    static std::vector<unsigned char> serialize(const activity_list& list,
                                                const pending_list& reports);
    // The report path of a list (segments "/tid=" to "/*").
    std::string report_path(const activity_list& list);

    // For tests and the core's views: copies taken under the mutex.
    activity_list live_list();
    std::vector<std::string> pending_paths();
    bool request_in_flight();

private:
    // All below run with the mutex held.
    void note_first_record();
    void schedule_save();
    void save();
    void on_saved(const boost::system::error_code& ec, bool committed,
                  const std::shared_ptr<void>& writer);
    void apply_send_timer_rule();
    void flush();
    void send(const std::shared_ptr<send_params>& report);
    void retry(const std::shared_ptr<send_params>& report);
    void on_reply(const std::shared_ptr<send_params>& report, const timer_ptr& timer,
                  const boost::system::error_code& ec, std::int64_t status);
    void on_loaded(const boost::system::error_code& ec, const std::shared_ptr<activity_list>& list,
                   const std::shared_ptr<pending_list>& reports);

    boost::asio::io_service& io_;
    path storage_;
    std::string uid_, version_, installation_id_;
    core::http::tls_setup_function tls_setup_;
    core::http::http_connection connection_;
    boost::posix_time::time_duration period_;
    activity_logger_settings settings_;
    std::mutex mutex_;
    activity_list list_;
    timer_ptr save_timer_, send_timer_, request_timer_;
    bool stopped_ = false;
    pending_list pending_;
    // One save runs at a time; a change while it runs saves once more after it.
    bool save_in_flight_ = false;
    bool save_again_ = false;
    boost::uuids::random_generator_mt19937 uuids_;
};

} // namespace detail

// The name by which the core holds its logger.
using activity_logger = detail::activity_logger_impl;

// Percent-escapes a report segment: control bytes, bytes from 0x80 and the
// reserved characters, as "%" and two upper-case hex digits.
std::string escape_report_text(const std::string& text);

} // namespace velbox::util
