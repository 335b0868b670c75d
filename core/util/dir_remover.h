// Deletes a directory tree in the background, asking a callback before each
// deletion; entries go after everything below them and the root goes last.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "core/util/dir_walker.h"

namespace velbox::util {

class directory_remover_impl {
public:
    using completion_type = std::function<void(const boost::system::error_code&)>;
    // Asked before each deletion (cleared error) and after a failed one (the failure);
    // answers whether to delete.
    using callback_type =
        std::function<bool(const boost::system::error_code&, const boost::filesystem::path&)>;

    explicit directory_remover_impl(boost::asio::io_service& service);
    directory_remover_impl(const directory_remover_impl&) = delete;
    directory_remover_impl& operator=(const directory_remover_impl&) = delete;

    // Replaces the current removal, if any, which then completes as cancelled.
    void remove(const boost::filesystem::path& root, completion_type completion,
                callback_type callback);
    // Drops the current removal; its completion reports the cancellation.
    void reset_task();

    struct task {
        boost::system::error_code error;
        boost::filesystem::path root;
        boost::filesystem::path pending;
        directory_walker_impl walker;

        task(boost::asio::io_service& service, const boost::filesystem::path& r)
            : root(r), walker(service) {}
    };

    // What one removal's walk handler carries from entry to entry.
    struct entry_state {
        completion_type completion;
        callback_type callback;
        std::weak_ptr<task> current;
        // Set by whichever call reports the result, so that it is reported once.
        std::shared_ptr<std::atomic<bool>> completed;
    };

    static bool on_entry(const entry_state& state, const boost::filesystem::path& entry);

private:
    boost::asio::io_service* service_;
    std::shared_ptr<task> task_;
};

} // namespace velbox::util
