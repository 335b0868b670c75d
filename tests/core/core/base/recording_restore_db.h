// A restore database whose items the test sets (it asks the service nothing), put in the core's place so
// that tests see the core's side alone: its cache is one line of text and a
// change reaches the listeners as a real database's does.
#pragma once

#include "core/core/base/restore_db.h"

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace velbox::core::detail::test {

class recording_restore_db : public restore_db,
                             public std::enable_shared_from_this<recording_restore_db> {
public:
    static constexpr const char* cache_text = "velbox restore cache";

    explicit recording_restore_db(boost::asio::io_service& io) : restore_db(io) {}

    void update() override {}
    void on_database_changed(const std::string&, std::int32_t) override {}
    std::list<restore_file_info> files() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return {items_.begin(), items_.end()};
    }
    bool save(const std::string& file) override {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << cache_text << '\n';
        out.close();
        return static_cast<bool>(out);
    }
    void undo_save() override {}
    void load(const std::string& file) override {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return;
        std::string line;
        std::getline(in, line);
        if (line != cache_text)
            throw std::runtime_error("restore cache: unknown format");
    }
    std::string cache_file_name() const override { return "~db_common"; }

    // Replaces the items and tells the listeners; returns once the listeners
    // connected before have run.
    void set_items(std::vector<restore_file_info> items) {
        std::unique_lock<std::mutex> lock(mutex_);
        items_ = std::move(items);
        if (!watching_) {
            // Connected after the core's listener, so that on the registry's
            // strand it runs after it.
            watching_ = true;
            std::weak_ptr<recording_restore_db> weak = shared_from_this();
            connect([weak](const std::shared_ptr<restore_db>&) {
                if (auto self = weak.lock()) {
                    std::lock_guard<std::mutex> l(self->mutex_);
                    ++self->delivered_;
                    self->delivered_cv_.notify_all();
                }
            });
        }
        const std::uint64_t wanted = ++fired_;
        lock.unlock();
        fire(shared_from_this());
        lock.lock();
        delivered_cv_.wait(lock, [&] { return delivered_ >= wanted; });
    }

private:
    std::mutex mutex_;
    std::condition_variable delivered_cv_;
    std::vector<restore_file_info> items_;
    std::uint64_t fired_ = 0, delivered_ = 0;
    bool watching_ = false;
};

} // namespace velbox::core::detail::test
