// A real core whose task timers run on a manual clock, and tasks whose start
// routines record their start and then run, park, end or leave their task.
#pragma once

#include "tests/core/core/base/core_fixture.h"
#include "tests/core/core/facade/core_test_util.h"
#include "tests/support/manual_clock.h"

#include <string>
#include <vector>

namespace velbox::core::detail::test {

enum class on_start { run, park, end, nothing };

class engine_fixture : public core_fixture {
protected:
    engine_fixture() {
        core->set_task_clock(
            [this] { return clock.now(); },
            [this](boost::asio::io_service& io, boost::posix_time::ptime at,
                   std::function<void()> h) { return clock.call_at(io, at, std::move(h)); });
        core->set_processor_count(4);
    }

    task_engine& engine() { return *core; }

    // A start routine: records the key's name, then acts on the task.
    task_base::start_function routine(const std::string& name, on_start what) {
        return [this, name, what](const std::string& key) {
            started.push_back(name);
            switch (what) {
            case on_start::run:
                engine().start_task(key, [this, name] { cancelled.push_back(name); });
                break;
            case on_start::park:
                engine().park_task_waiting(key);
                break;
            case on_start::end:
                engine().end_task(key, 0, std::nullopt);
                break;
            case on_start::nothing:
                break;
            }
        };
    }

    // A reduce task of exactly these flags is queued on the path.
    bool reduce_queued(const std::string& p, std::uint32_t flags) {
        for (const auto& t : engine().registry())
            if (t->type_tag() == tag_of(task_type::trinity_reduce_task) &&
                t->item_path().native() == p && task_as<trinity_reduce_task>(t)->mode == flags)
                return true;
        return false;
    }
    // Reduces are queued only once both sides of the index have been read.
    void indexes_ready() {
        core_test_access::index_ready(*core) = true;
        core_test_access::remote_index_ready(*core) = true;
    }
    static std::string key_of(task_type t, const std::string& name) {
        return make_task_key(tag_of(t), name);
    }

    // Queues a task of a path type on `name`; returns its key.
    template <class T, class... Args>
    std::string queue(const std::string& name, on_start what, Args&&... args) {
        auto t = std::make_shared<T>(routine(name, what), key_of(type_of<T>(), name),
                                     util::path(name), std::forward<Args>(args)...);
        return engine().queue_task(t);
    }
    template <class T>
    static constexpr task_type type_of() {
        return static_cast<task_type>(T::tag);
    }

    std::string queue_digest(const std::string& name, std::uint64_t size, on_start what,
                             std::uint64_t urgency = 0) {
        util::file_status st(size);
        return engine().queue_task(
            std::make_shared<digest_task>(routine(name, what), key_of(task_type::digest_task, name),
                                          util::path(name), st, urgency));
    }
    std::string queue_download(const std::string& name, std::uint64_t size,
                               const std::string& content, on_start what) {
        return engine().queue_task(std::make_shared<download_task>(
            routine(name, what), key_of(task_type::download_task, name), util::path(name), size,
            util::compute_md5(content), util::compute_sha256(content)));
    }
    std::string queue_upload(const std::string& name, std::uint64_t size, on_start what,
                             std::uint64_t urgency = 0) {
        util::file_status st(size);
        return engine().queue_task(std::make_shared<upload_task>(
            routine(name, what), key_of(task_type::upload_task, name), util::path(name), st,
            util::md5(), util::compute_sha256(std::to_string(size)), urgency));
    }

    // Runs the posted scheduling passes.
    void pass() { drain(); }

    task_ptr find(const std::string& key) { return engine().find_task(key); }
    schedule_key key_class(const std::string& key) {
        auto t = find(key);
        return t ? t->effective_schedule_key() : schedule_key(999, 0, 0);
    }

    velbox::test::manual_clock clock;
    std::vector<std::string> started;
    std::vector<std::string> cancelled;
};

} // namespace velbox::core::detail::test
