// Digest tasks on real files of a scratch sync root, with the index holding
// each file's local side and task timers on a manual clock.
#pragma once

#include "tests/core/core/sync/actions_fixture.h"

#include "core/core/digest/digest_build.h"

#include <future>

namespace velbox::core::detail {
struct digest_test_access {
    static delta_cache& cache(core_impl& c) { return static_cast<sync_side&>(c).delta_cache_; }
};
} // namespace velbox::core::detail

namespace velbox::core::detail::test {

class digest_fixture : public actions_fixture {
protected:
    using duration = boost::posix_time::time_duration;

    util::file_status status_of(const std::string& rel) {
        util::file_status st;
        boost::system::error_code ec;
        util::get_file_status(st, ec, util::path(at(rel)), true);
        EXPECT_FALSE(ec) << rel;
        return st;
    }
    // Writes the file and gives the index its unhashed local side.
    util::file_status local(const std::string& rel, const std::string& content,
                            const remote_item* remote = nullptr) {
        write_file(rel, content);
        const util::file_status st = status_of(rel);
        const local_item li = local_item_from_status_unhashed(st);
        put(rel, with(&li, remote));
        return st;
    }
    const std::string& queue(const std::string& rel, const util::file_status& st, duration& d) {
        return sync().queue_digest_task(util::path(rel), st, d);
    }
    std::shared_ptr<digest_task> digest_on(const std::string& rel) {
        return std::dynamic_pointer_cast<digest_task>(task_on(task_type::digest_task, rel));
    }
    static util::file_status touched(util::file_status st, int n) {
        st.mtime += n;
        return st;
    }
    static digest_ptr digest_of(const std::string& content) {
        auto d = std::make_shared<digest>(digest::block_size_for(content.size()), content.size());
        digest_build_sink sink(d);
        sink.write(content.data(), static_cast<std::streamsize>(content.size()));
        sink.close();
        return d;
    }
    void open_bank() {
        make_dir(".sync");
        auto opened = std::make_shared<std::promise<boost::system::error_code>>();
        core_test_access::digests(*core).async_initialize(
            at(".sync"), [opened](const boost::system::error_code& ec) { opened->set_value(ec); });
        ASSERT_FALSE(opened->get_future().get());
    }
    // Lets digests start: the quota answer has come, with this size limit.
    void quota(std::uint64_t max_size) {
        auto l = lock();
        core->set_quota(0, 1u << 30, max_size, 0, 0, false, false);
    }
};

} // namespace velbox::core::detail::test
