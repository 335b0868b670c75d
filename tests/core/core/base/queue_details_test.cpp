/*
 * Checks the summary of running transfers that the core builds from its three progress tables and
 * its list of tasks. Tasks are queued with an entry in one of the core's own tables, report under
 * the core's lock, and then appear in a snapshot, where a section's totals cover every entry but
 * its items only some of them. The last test checks the asynchronous form, in which requests made
 * while one is pending share a single reply. That reply passes from the core's strand to the event
 * thread, so both are drained before counting.
 */
#include "tests/core/core/base/base_access.h"
#include "tests/core/core/base/core_fixture.h"

#include "core/core/base/core_queue_details.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <atomic>
#include <future>

namespace velbox::core::detail::test {
namespace {

using boost::posix_time::milliseconds;

// A parked transfer task with its place in a progress table.
class transfer_task : public parked_task {
public:
    // The entry joins the table here without a name, so its amounts are in the totals before the
    // first report.
    transfer_task(std::string key, std::uint64_t tag, const util::path& p, progress_table& table,
                  std::uint64_t done, std::uint64_t remaining)
        : parked_task(std::move(key), tag, p), entry_(table, done, remaining) {}
    progress_entry* progress() override { return &entry_; }
    void report(std::uint64_t done, std::uint64_t remaining, int elapsed_ms) {
        entry_.set(key(), done, remaining, milliseconds(elapsed_ms));
    }

private:
    progress_entry entry_;
};

class QueueDetails : public core_fixture {
protected:
    // Waits until the event thread has run what was posted to it so far.
    void drain_events() {
        posted_call done;
        // An empty event queued behind the earlier ones: once its callback has run, those have
        // been handled. The wait also keeps done alive for the callback, which holds it by
        // reference.
        core->deliver_request_events(
            std::make_shared<core_base::request_event_callback>(
                [&done](const std::list<core_request_event>&) { done.signal(); }),
            core_request_event(0, nullptr));
        done.wait();
    }
    std::shared_ptr<transfer_task> add(const std::string& key, std::uint64_t tag,
                                       const std::string& p, progress_table& table,
                                       std::uint64_t done, std::uint64_t remaining) {
        auto t = std::make_shared<transfer_task>(key, tag, util::path(p), table, done, remaining);
        auto l = lock();
        // Queued and later reported under the core's lock, since the core reads the same tasks and
        // tables when it builds the details.
        core->queue_task(t);
        return t;
    }
    void report(const std::shared_ptr<transfer_task>& t, std::uint64_t done,
                std::uint64_t remaining, int elapsed_ms) {
        auto l = lock();
        t->report(done, remaining, elapsed_ms);
    }
    core_queue_details details() {
        core_queue_details d;
        core->get_queue_details(&d);
        return d;
    }
    progress_table& uploads() { return core_test_access::upload_progress(*core); }
    progress_table& downloads() { return core_test_access::download_progress(*core); }
    progress_table& digests() { return core_test_access::queue_progress(*core); }
};

TEST_F(QueueDetails, NothingQueuedGivesZeroSections) {
    core_test_access::recent_items(*core).emplace_back(util::path("a"), util::path("/r/a"), false,
                                                       boost::posix_time::ptime(), "");
    auto d = details();
    for (const auto* s : {&d.uploads, &d.downloads, &d.digests}) {
        EXPECT_EQ(s->done + s->remaining + s->speed + s->count, 0u);
        EXPECT_TRUE(s->items.empty());
    }
    // Before the index is loaded the saved list stands in for it.
    ASSERT_EQ(d.recent_items.size(), 1u);
    EXPECT_EQ(d.recent_items.front().relative_path().string(), "a");
    // From here on the recent items come from the index, which is empty in this test, so the saved
    // entry no longer shows.
    core_test_access::index_ready(*core) = true;
    EXPECT_TRUE(details().recent_items.empty());
    // A null output is accepted; the call just has to return.
    core->get_queue_details(nullptr);
}

TEST_F(QueueDetails, ItemsComeFromReportedEntriesOfRegisteredTasks) {
    auto up = add("up", upload_task_type, "docs/a", uploads(), 0, 100);
    // Never reports, so it adds 50 to the remaining bytes and 1 to the count but gives no item.
    auto silent = add("silent", upload_task_type, "docs/b", uploads(), 0, 50);
    auto photo1 = add("p1", photo_upload_task_type, "x.jpg", uploads(), 0, 10);
    auto photo2 = add("p2", photo_upload_task_type, "y.jpg", uploads(), 0, 20);
    auto down = add("down", download_task_type, "d", downloads(), 0, 8);
    auto digest = add("dg", digest_task_type, "big", digests(), 0, 1000);
    auto index = add("pi", photo_index_task_type, "i.jpg", digests(), 0, 5);
    // Shares the upload table under a type that isn't an upload: it counts in the totals but gives
    // no item, even after its report.
    auto other = add("other", 99, "o", uploads(), 0, 7);
    report(up, 40, 60, 2500);
    report(photo1, 3, 7, 100);
    report(photo2, 5, 15, 200);
    report(down, 2, 6, 30);
    report(digest, 500, 500, 9000);
    report(index, 1, 4, 10);
    report(other, 1, 6, 10);

    auto d = details();
    EXPECT_EQ(d.uploads.count, 5u);
    EXPECT_EQ(d.uploads.done, 49u);
    // In order: silent, up, photo1, photo2 and other. The done bytes add up the same way, 0 + 40 +
    // 3 + 5 + 1 = 49.
    EXPECT_EQ(d.uploads.remaining, 50u + 60 + 7 + 15 + 6);
    ASSERT_EQ(d.uploads.items.size(), 2u); // docs/a and the photo item
    EXPECT_EQ(d.uploads.items.at(util::path("docs/a")).done, 40u);
    EXPECT_EQ(d.uploads.items.at(util::path("docs/a")).elapsed_ms, 2500u);
    // The photo uploads share the empty path; the later entry wins.
    EXPECT_EQ(d.uploads.items.at(util::path()).remaining, 15u);
    EXPECT_EQ(d.uploads.items.at(util::path()).elapsed_ms, 200u);

    ASSERT_EQ(d.downloads.items.size(), 1u);
    EXPECT_EQ(d.downloads.items.at(util::path("d")).elapsed_ms, 30u);

    EXPECT_EQ(d.digests.speed, 0u);
    ASSERT_EQ(d.digests.items.size(), 2u);
    EXPECT_EQ(d.digests.items.at(util::path("big")).done, 500u);
    // The digest section has no speed and no times: the reported 9000 ms don't appear.
    EXPECT_EQ(d.digests.items.at(util::path("big")).elapsed_ms, 0u);
    // The photo index task, like the photo uploads, is listed under the empty path.
    EXPECT_EQ(d.digests.items.at(util::path()).remaining, 4u);

    // A reset upload keeps its bytes but leaves the items until it reports.
    {
        auto l = lock();
        // Resetting removes the entry's name, and without a name there is no item. The lock is
        // released before the details are read again.
        core->reset_task_progress("up");
    }
    d = details();
    EXPECT_EQ(d.uploads.items.count(util::path("docs/a")), 0u);
    EXPECT_EQ(d.uploads.done, 49u);
    // A task that is gone gives no item.
    {
        auto l = lock();
        core->end_task("down", 2, std::nullopt);
    }
    EXPECT_TRUE(details().downloads.items.empty());
}

TEST_F(QueueDetails, OneReplyAtATime) {
    std::atomic<int> replies{0};
    std::shared_ptr<core_queue_details> last;
    auto receiver = std::make_shared<core_base::request_event_callback>(
        [&](const std::list<core_request_event>& events) {
            for (const auto& e : events)
                last = e.as<core_request_event::queue_details_descriptor>().details;
            ++replies;
        });
    // Hold the strand so that the first reply waits.
    std::promise<void> release;
    // Shared because the handler captures it by value, which needs a copyable future.
    auto released = release.get_future().share();
    core->core_strand().post([released] { released.wait(); });
    core->request_queue_details(receiver);
    // Comes while the first request is still waiting behind the blocked strand, so it is absorbed
    // and not queued as a second reply.
    core->request_queue_details(receiver);
    release.set_value();
    // The order matters: the strand has to produce the reply before the event thread can be
    // drained of it.
    drain();
    drain_events();
    EXPECT_EQ(replies.load(), 1);
    ASSERT_TRUE(last);
    // The earlier reply has cleared the pending state, so a new request is answered again.
    core->request_queue_details(receiver);
    drain();
    drain_events();
    EXPECT_EQ(replies.load(), 2);
}

} // namespace
} // namespace velbox::core::detail::test
