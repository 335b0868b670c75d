// The digest bank over a real ".sync" folder: opening and reopening its
// buckets, adds and reads, damaged and foreign files, removal, and many
// callers at once.
#include "core/core/digest/digest_bank.h"
#include "core/core/digest/digest_build.h"
#include "core/core/digest/digest_stream.h"

#include <gtest/gtest.h>

#include "core/core/digest/digest_test_data.h"
#include "support/manual_clock.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace velbox::core;
using velbox::util::file_status;
using boost::system::error_code;
using velbox::core::digest_tests::build;
using velbox::core::digest_tests::einval;
using velbox::core::digest_tests::status_of;
using velbox::core::digest_tests::random_bytes;
using velbox::util::file_id;
namespace fs = boost::filesystem;

namespace {

const error_code ecanceled(ECANCELED, boost::system::system_category());

// A log that many threads may write while the test reads it.
class shared_log : public std::stringbuf {
public:
    std::string text() {
        std::lock_guard<std::recursive_mutex> l(mutex_);
        return str();
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::recursive_mutex> l(mutex_);
        return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
        std::lock_guard<std::recursive_mutex> l(mutex_);
        return std::stringbuf::overflow(c);
    }

private:
    std::recursive_mutex mutex_; // the base's xsputn calls overflow
};

template <class T>
T await(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        std::abort();
    }
    return f.get();
}

// The bank's time on a clock the test steps.
class stepped_bank_clock final : public digest_bank_clock {
public:
    explicit stepped_bank_clock(velbox::test::manual_clock& c) : clock_(c) {}
    boost::posix_time::ptime now() override { return clock_.now(); }
    std::shared_ptr<void> call_after(boost::asio::io_service& io,
                                     boost::posix_time::time_duration after,
                                     std::function<void()> h) override {
        return clock_.call_at(io, clock_.now() + after, std::move(h));
    }

private:
    velbox::test::manual_clock& clock_;
};

class BankTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / fs::unique_path("vb-bank-%%%%%%%%");
        sync = root / ".sync";
        fs::create_directories(sync);
        work.emplace(completion);
        for (int i = 0; i < 3; ++i)
            pool.emplace_back([this] { completion.run(); });
    }
    void TearDown() override {
        bank.reset();
        work.reset();
        for (auto& t : pool)
            t.join();
        fs::remove_all(root);
    }

    digest_bank& open_bank(const fs::path& dir) {
        bank.reset();
        bank = std::make_unique<digest_bank>(completion, &log, bank_clock);
        EXPECT_FALSE(call([&](auto h) { bank->async_initialize(dir.string(), h); }));
        return *bank;
    }

    template <class Start>
    error_code call(Start start) {
        auto p = std::make_shared<std::promise<error_code>>();
        auto f = p->get_future();
        start([p](const error_code& ec) { p->set_value(ec); });
        return await(f);
    }

    std::pair<error_code, digest_ptr> read(const velbox::util::sha256& key) {
        auto p = std::make_shared<std::promise<std::pair<error_code, digest_ptr>>>();
        auto f = p->get_future();
        bank->async_read(key, [p](const error_code& ec, digest_ptr d) { p->set_value({ec, d}); });
        return await(f);
    }

    // Bucket files made before the bank opens, one per size limit.
    void make_buckets(const std::vector<std::uint64_t>& limits) {
        boost::asio::io_service io;
        std::vector<std::unique_ptr<digest_bucket>> made;
        for (unsigned i = 0; i < limits.size(); ++i) {
            made.push_back(std::make_unique<digest_bucket>(io, nullptr));
            made.back()->async_create((sync / format_bucket_number(i)).string(), limits[i],
                                      [](const error_code& ec) { EXPECT_FALSE(ec); });
        }
        io.run();
    }

    // Waits, with a generous limit, until a file is gone.
    bool gone(const fs::path& p) {
        for (int i = 0; i < 1200 && fs::exists(p); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !fs::exists(p);
    }

    std::vector<std::string> bucket_files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(sync))
            if (is_bucket_name(e.path().filename().string()))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root, sync;
    velbox::test::manual_clock clock;
    std::shared_ptr<digest_bank_clock> bank_clock = std::make_shared<stepped_bank_clock>(clock);
    boost::asio::io_service completion;
    std::optional<boost::asio::io_service::work> work;
    std::vector<std::thread> pool;
    shared_log log_buf;
    std::ostream log{&log_buf};
    std::unique_ptr<digest_bank> bank;
};

} // namespace

TEST_F(BankTest, FirstAddMakesTheFirstBucketAndRestartFindsIt) {
    auto& b = open_bank(sync);
    EXPECT_TRUE(b.is_open());
    EXPECT_TRUE(bucket_files().empty());

    auto anonymous = build(random_bytes(5000, 1));
    auto with_id = build(random_bytes(7000, 2));
    const auto s = status_of(99, 1700000000000000001, 7000);

    auto p1 = std::make_shared<std::promise<error_code>>();
    auto f1 = p1->get_future();
    b.async_add(anonymous, [p1](const error_code& ec) { p1->set_value(ec); });
    // Accepted, not on disk yet: already known.
    EXPECT_TRUE(b.contains(anonymous->sha256));
    EXPECT_FALSE(await(f1));
    EXPECT_FALSE(call([&](auto h) { b.async_add(s, with_id, h); }));

    EXPECT_EQ(bucket_files(), std::vector<std::string>{"~digest-000"});
    EXPECT_EQ(b.lookup(s), (digest_bank::hash_pair{with_id->sha256, with_id->md5}));
    EXPECT_EQ(b.lookup(file_status(std::uint64_t(5000))).sha256, anonymous->sha256);
    auto other_mtime = s;
    other_mtime.mtime += 1;
    EXPECT_FALSE(b.lookup(other_mtime).is_set());
    auto other_atime = s;
    other_atime.atime = 12345;
    EXPECT_TRUE(b.lookup(other_atime).is_set());

    auto [ec, back] = read(with_id->sha256);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(*back == *with_id);
    EXPECT_EQ(read(velbox::util::compute_sha256("nothing")).first,
              boost::asio::error::make_error_code(boost::asio::error::not_found));
    EXPECT_NE(log_buf.text().find("DIGEST \"~digest-000\" created OK\n"), std::string::npos);
    EXPECT_NE(log_buf.text().find("DIGEST " + with_id->sha256.to_hex().substr(0, 8) + " add OK\n"),
              std::string::npos);

    // After a restart an item is registered only when its file is found as
    // it was recorded. This platform cannot look a file up by its id, so
    // only the item without one comes back.
    bank.reset();
    auto& again = open_bank(sync);
    EXPECT_TRUE(again.contains(anonymous->sha256));
    EXPECT_FALSE(again.contains(with_id->sha256));
    EXPECT_FALSE(again.lookup(s).is_set());
    auto [ec2, back2] = read(anonymous->sha256);
    ASSERT_FALSE(ec2);
    EXPECT_TRUE(*back2 == *anonymous);
    EXPECT_NE(log_buf.text().find("DIGEST \"~digest-000\" open OK (2 / "), std::string::npos);
}

TEST_F(BankTest, InitialisationCases) {
    auto& b = open_bank(sync);
    // The same directory again: at once, keeping the state.
    EXPECT_FALSE(call([&](auto h) { b.async_add(build("x"), h); }));
    EXPECT_FALSE(call([&](auto h) { b.async_initialize(sync.string(), h); }));
    EXPECT_TRUE(b.contains(build("x")->sha256));

    fs::create_symlink(sync, root / "link");
    open_bank(root / "link");
    EXPECT_TRUE(bank->contains(build("x")->sha256));

    std::ofstream(root / "plain") << "not a directory";
    bank = std::make_unique<digest_bank>(completion, &log);
    EXPECT_EQ(call([&](auto h) { bank->async_initialize((root / "plain").string(), h); }), einval);
    EXPECT_EQ(call([&](auto h) { bank->async_initialize((root / "missing").string(), h); }),
              einval);
    EXPECT_FALSE(bank->is_open());
    // Nothing is taken before the bank is open.
    EXPECT_EQ(call([&](auto h) { bank->async_add(build("y"), h); }), ecanceled);
    EXPECT_EQ(read(build("y")->sha256).first, ecanceled);
    EXPECT_EQ(
        call([&](auto h) { bank->async_add_known(status_of(1, 1, 1), build("y")->sha256, h); }),
        ecanceled);
}

TEST_F(BankTest, AFolderThatBecameAFileFailsTheAddInsteadOfHanging) {
    auto& b = open_bank(sync);
    fs::remove_all(sync);
    std::ofstream(sync.string()) << "a file now";
    // The add names a new bucket file; no name can be had in a file.
    auto p = std::make_shared<std::promise<error_code>>();
    auto f = p->get_future();
    std::thread caller(
        [&b, p] { b.async_add(build("x"), [p](const error_code& ec) { p->set_value(ec); }); });
    EXPECT_TRUE(await(f) == boost::system::errc::not_a_directory);
    caller.join();
    EXPECT_FALSE(b.contains(build("x")->sha256));
    EXPECT_NE(log_buf.text().find("DIGEST \"~digest-000\" create error \a"), std::string::npos);
}

TEST_F(BankTest, DamagedForeignAndUnreadableFiles) {
    {
        auto& b = open_bank(sync);
        EXPECT_FALSE(call([&](auto h) { b.async_add(build(random_bytes(3000, 3)), h); }));
    }
    bank.reset();
    // A good bucket, a damaged copy of it, foreign files and a bucket name that
    // cannot be read as a file.
    fs::copy_file(sync / "~digest-000", sync / "~digest-001");
    {
        std::fstream f((sync / "~digest-001").string(),
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('\x5a');
    }
    std::ofstream(sync / "~digest-002") << "short";
    std::ofstream(sync / "state") << "the index state";
    std::ofstream(sync / "~digest-1a") << "not a bucket name";
    fs::create_directory(sync / "~digest-003");

    open_bank(sync);
    EXPECT_EQ(bucket_files(), (std::vector<std::string>{"~digest-000", "~digest-003"}));
    EXPECT_TRUE(fs::exists(sync / "state"));
    EXPECT_TRUE(fs::exists(sync / "~digest-1a"));
    const std::string text = log_buf.text();
    EXPECT_NE(text.find("DIGEST \"~digest-001\" open error \a (\"22, "), std::string::npos);
    EXPECT_NE(text.find("DIGEST \"~digest-002\" open error \a (\"22, "), std::string::npos);
    EXPECT_NE(text.find("DIGEST \"~digest-003\" open error \a (\"21, "), std::string::npos);
    EXPECT_NE(text.find("DIGEST \"~digest-000\" open OK (1 / "), std::string::npos);

    // The next new bucket takes the smallest free name.
    fs::remove(sync / "~digest-003");
}

TEST_F(BankTest, AddKnown) {
    auto& b = open_bank(sync);
    auto d = build(random_bytes(4000, 4));
    const auto first = status_of(1, 100, 4000);
    EXPECT_EQ(call([&](auto h) { b.async_add_known(first, d->sha256, h); }),
              boost::asio::error::make_error_code(boost::asio::error::not_found));
    EXPECT_FALSE(call([&](auto h) { b.async_add(first, d, h); }));
    // The same file id with that content: success at once, even with another mtime.
    EXPECT_FALSE(call([&](auto h) { b.async_add_known(status_of(1, 200, 4000), d->sha256, h); }));
    // Another file with the same content.
    const auto second = status_of(2, 300, 4000);
    EXPECT_FALSE(call([&](auto h) { b.async_add_known(second, d->sha256, h); }));
    EXPECT_EQ(b.lookup(second).sha256, d->sha256);
    EXPECT_EQ(b.lookup(second).md5, d->md5);
}

TEST_F(BankTest, ABatchAddStoresEachDigestAndAnswersEachHandler) {
    digest_bank closed(completion, &log, bank_clock);
    auto& b = open_bank(sync);
    const auto known = build(random_bytes(3000, 70));
    const auto known_status = status_of(70, 1700000000000000070, 3000);
    EXPECT_FALSE(call([&](auto h) { b.async_add(known_status, known, h); }));

    std::vector<digest_bank::add_entry> batch, refused;
    std::vector<std::future<error_code>> done, cancelled;
    std::vector<std::pair<file_status, digest_ptr>> added;
    for (int i = 0; i < 5; ++i) {
        const auto d = build(random_bytes(1000 + 100 * i, 80 + i));
        const auto st = status_of(80 + i, 1700000000000000080 + i, d->size);
        added.emplace_back(st, d);
        auto p = std::make_shared<std::promise<error_code>>();
        done.push_back(p->get_future());
        batch.push_back({st, d, [p](const error_code& ec) { p->set_value(ec); }});
        auto q = std::make_shared<std::promise<error_code>>();
        cancelled.push_back(q->get_future());
        refused.push_back({st, d, [q](const error_code& ec) { q->set_value(ec); }});
    }
    // A version the bank holds already is answered as well.
    auto p = std::make_shared<std::promise<error_code>>();
    done.push_back(p->get_future());
    batch.push_back({known_status, known, [p](const error_code& ec) { p->set_value(ec); }});
    b.async_add(std::move(batch));
    // Accepted at once: every state and digest is known when the call
    // returns, whether or not a bucket has taken it yet.
    for (const auto& [st, d] : added) {
        EXPECT_EQ(b.lookup(st), (digest_bank::hash_pair{d->sha256, d->md5}));
        auto [ec, pending] = read(d->sha256);
        ASSERT_FALSE(ec);
        EXPECT_TRUE(*pending == *d);
    }
    for (auto& f : done)
        EXPECT_FALSE(await(f));

    // A bank that is not open refuses every entry of a batch.
    closed.async_add(std::move(refused));
    for (auto& f : cancelled)
        EXPECT_EQ(await(f), ecanceled);

    // Every record is in the bucket file; after a restart none of these
    // comes back, as this platform cannot find their files by their ids.
    bank.reset();
    auto& again = open_bank(sync);
    EXPECT_NE(log_buf.text().find("\" open OK (6 / "), std::string::npos) << log_buf.text();
    for (const auto& [st, d] : added)
        EXPECT_FALSE(again.lookup(st).is_set());
}

TEST_F(BankTest, StopAnswersEveryRequest) {
    auto& b = open_bank(sync);
    std::vector<std::future<error_code>> done;
    for (unsigned i = 0; i < 20; ++i) {
        auto p = std::make_shared<std::promise<error_code>>();
        done.push_back(p->get_future());
        b.async_add(status_of(i + 1, 1, 100), build(random_bytes(100, 50 + i)),
                    [p](const error_code& ec) { p->set_value(ec); });
    }
    b.stop();
    for (auto& f : done) {
        auto ec = await(f);
        EXPECT_TRUE(!ec || ec == ecanceled) << ec.message();
    }
    EXPECT_FALSE(b.is_open());
}

TEST_F(BankTest, RemovalMovesLiveDigestsAndDeletesTheBucket) {
    auto& b = open_bank(sync);
    auto gone_digest = build(random_bytes(3000, 5));
    auto kept = build(random_bytes(3000, 6));
    EXPECT_FALSE(call([&](auto h) { b.async_add(gone_digest, h); }));
    EXPECT_FALSE(call([&](auto h) { b.async_add(kept, h); }));
    ASSERT_EQ(bucket_files(), std::vector<std::string>{"~digest-000"});

    b.forget_digest(gone_digest->sha256); // forced: the bucket is taken for removal
    EXPECT_FALSE(b.contains(gone_digest->sha256));
    // Without a filter no removal runs.
    std::this_thread::yield();
    EXPECT_TRUE(fs::exists(sync / "~digest-000"));

    // This platform cannot look files up by id, so an entry counts as alive
    // only for 3 s after it was stored: the bank's clock stands still here.
    b.rebuild([](const velbox::util::sha256&) { return true; });
    EXPECT_TRUE(b.is_rebuilding());
    EXPECT_TRUE(gone(sync / "~digest-000"));
    EXPECT_EQ(bucket_files(), std::vector<std::string>{"~digest-001"});
    EXPECT_TRUE(b.contains(kept->sha256));
    auto [ec, back] = read(kept->sha256);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(*back == *kept);
    EXPECT_NE(log_buf.text().find("DIGEST \"~digest-000\" removed OK\n"), std::string::npos);
    b.cancel_current();
    EXPECT_FALSE(b.is_rebuilding());
}

TEST_F(BankTest, AnUnreadableDigestIsDroppedAndTheRemovalGoesOn) {
    auto forgotten = build(random_bytes(3000, 7));
    auto damaged = build(random_bytes(3000, 8));
    {
        auto& first = open_bank(sync);
        EXPECT_FALSE(call([&](auto h) { first.async_add(forgotten, h); }));
        EXPECT_FALSE(call([&](auto h) { first.async_add(damaged, h); }));
    }
    bank.reset();
    // Spoil the digest area (it starts behind the trailer of a 102400-byte limit).
    const auto file = sync / "~digest-000";
    const auto size = fs::file_size(file);
    {
        std::fstream f(file.string(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(102436);
        f << std::string(size - 102436, 'x');
    }
    // Reopened, its entries count as alive again for a while (the bank's
    // clock stands still here).
    auto& b = open_bank(sync);
    b.forget_digest(forgotten->sha256);
    b.rebuild([](const velbox::util::sha256&) { return true; });
    EXPECT_TRUE(gone(file));
    // Nothing was moved, and the bank no longer claims the content.
    EXPECT_TRUE(bucket_files().empty());
    EXPECT_FALSE(b.contains(damaged->sha256));
    const std::string text = log_buf.text();
    EXPECT_NE(text.find("DIGEST rebuild " + damaged->sha256.to_hex().substr(0, 8) +
                        " read error \a (\"22, "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DIGEST \"~digest-000\" removed OK\n"), std::string::npos);
}

// A bucket that holds two records: its second dead entry takes it for removal.
constexpr std::uint64_t two_records = 150;

TEST_F(BankTest, ReleaseChecksComeASecondLateAndSpareReconfirmedFiles) {
    using boost::posix_time::milliseconds;
    make_buckets({two_records});
    auto& b = open_bank(sync);
    auto first = build(random_bytes(3000, 9));
    auto second = build(random_bytes(3000, 10));
    EXPECT_FALSE(call([&](auto h) { b.async_add(first, h); }));
    EXPECT_FALSE(call([&](auto h) { b.async_add(second, h); }));
    ASSERT_EQ(bucket_files(), std::vector<std::string>{"~digest-000"});
    b.rebuild([](const velbox::util::sha256&) { return false; });
    // A stored entry counts as alive for 3 s; only then can a check retire it.
    clock.advance(milliseconds(3100));

    // Released and added again at once with the same status: spared.
    b.release(first->sha256);
    EXPECT_FALSE(call([&](auto h) { b.async_add(first, h); }));
    b.release(second->sha256);
    // Both checks are due after 1 s; had the first not been spared, both
    // entries would be dead then and the bucket deleted.
    clock.advance(milliseconds(2500));
    EXPECT_TRUE(fs::exists(sync / "~digest-000"));
    EXPECT_EQ(b.lookup(file_status(std::uint64_t(3000))).sha256.empty(), false);

    // The last entry goes with its check, a second after its release and not before.
    b.release(first->sha256);
    clock.advance(milliseconds(999));
    EXPECT_TRUE(fs::exists(sync / "~digest-000"));
    clock.advance(milliseconds(1));
    EXPECT_TRUE(gone(sync / "~digest-000"));
    EXPECT_NE(log_buf.text().find("DIGEST \"~digest-000\" removed OK\n"), std::string::npos);
}

TEST_F(BankTest, ReleaseChecksRunEachASecondAfterItsOwnRelease) {
    using boost::posix_time::milliseconds;
    make_buckets({two_records});
    auto& b = open_bank(sync);
    auto first = build(random_bytes(3000, 13));
    auto second = build(random_bytes(3000, 14));
    EXPECT_FALSE(call([&](auto h) { b.async_add(first, h); }));
    EXPECT_FALSE(call([&](auto h) { b.async_add(second, h); }));
    b.rebuild([](const velbox::util::sha256&) { return false; });
    clock.advance(milliseconds(3100)); // both entries may now be found dead
    // Released 0.2 s apart: the second check comes 0.2 s after the first.
    b.release(first->sha256);
    clock.advance(milliseconds(200));
    b.release(second->sha256);
    // 0.999 s after the second release the first check has run, the second not yet.
    clock.advance(milliseconds(999));
    EXPECT_TRUE(fs::exists(sync / "~digest-000"));
    // It runs on the dot, and with both entries dead the bucket goes.
    clock.advance(milliseconds(1));
    EXPECT_TRUE(gone(sync / "~digest-000"));
}

// A release asked for while the bank does not run is examined once it runs
// again, and the checks asked for after it follow in turn.
TEST_F(BankTest, AReleaseWhileTheBankIsStoppedIsCheckedOnceItRuns) {
    using boost::posix_time::milliseconds;
    make_buckets({two_records});
    auto& b = open_bank(sync);
    auto first = build(random_bytes(3000, 17));
    auto second = build(random_bytes(3000, 18));
    EXPECT_FALSE(call([&](auto h) { b.async_add(first, h); }));
    EXPECT_FALSE(call([&](auto h) { b.async_add(second, h); }));
    b.stop();
    b.release(first->sha256);
    EXPECT_FALSE(call([&](auto h) { b.async_initialize(sync.string(), h); }));
    b.rebuild([](const velbox::util::sha256&) { return false; });
    // The early check runs while the entries are still fresh, and spares them.
    clock.advance(milliseconds(3100));
    EXPECT_TRUE(fs::exists(sync / "~digest-000"));
    b.release(first->sha256);
    b.release(second->sha256);
    clock.advance(milliseconds(1000));
    EXPECT_TRUE(gone(sync / "~digest-000"));
}

TEST_F(BankTest, FileGoneRetiresEveryEntryOfThatFile) {
    make_buckets({two_records});
    auto& b = open_bank(sync);
    auto one = build(random_bytes(3000, 11));
    auto two = build(random_bytes(3000, 12));
    const auto s1 = status_of(1, 100, 3000), s2 = status_of(2, 100, 3000);
    EXPECT_FALSE(call([&](auto h) { b.async_add(s1, one, h); }));
    EXPECT_FALSE(call([&](auto h) { b.async_add(s2, two, h); }));
    ASSERT_EQ(bucket_files(), std::vector<std::string>{"~digest-000"});
    b.rebuild([](const velbox::util::sha256&) { return true; });

    b.file_gone(s1);
    // One dead record of two does not make the bucket worth emptying; the
    // entry stays known.
    std::this_thread::yield();
    EXPECT_TRUE(fs::exists(sync / "~digest-000"));
    EXPECT_EQ(b.lookup(s1).sha256, one->sha256);

    b.file_gone(s2);
    EXPECT_TRUE(gone(sync / "~digest-000"));
    EXPECT_FALSE(b.contains(one->sha256));
    EXPECT_FALSE(b.contains(two->sha256));
}

TEST_F(BankTest, ConsolidationKeepsFiveBuckets) {
    // Seven empty bucket files of several sizes: the bank takes the smallest
    // out of service until five are left, and a rebuild then deletes those.
    make_buckets({102400, 102400, 102400, 150000, 300000, 500000, 800000});
    auto& b = open_bank(sync);
    EXPECT_EQ(bucket_files().size(), 7u);
    b.rebuild([](const velbox::util::sha256&) { return true; });
    for (int i = 0; i < 1200 && bucket_files().size() > 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Buckets are numbered in the order the directory lists them, but each
    // check takes the first bucket of the smallest limit: two of the three
    // smallest go, whichever order they were met in.
    auto left = bucket_files();
    ASSERT_EQ(left.size(), 5u);
    EXPECT_EQ(
        std::vector<std::string>(left.begin() + 1, left.end()),
        (std::vector<std::string>{"~digest-003", "~digest-004", "~digest-005", "~digest-006"}));
    // The remaining buckets still take digests.
    EXPECT_FALSE(call([&](auto h) { b.async_add(build("after"), h); }));
    EXPECT_EQ(bucket_files().size(), 5u);
}

TEST_F(BankTest, InitialisingAgainWhileScanning) {
    make_buckets({102400, 102400, 102400});
    // Many other entries keep the first walk busy while the second call comes.
    for (int i = 0; i < 500; ++i)
        std::ofstream(sync / ("other-" + std::to_string(i)));
    bank = std::make_unique<digest_bank>(completion, &log);
    auto p1 = std::make_shared<std::promise<error_code>>();
    auto f1 = p1->get_future();
    bank->async_initialize(sync.string(), [p1](const error_code& ec) { p1->set_value(ec); });
    auto second = call([&](auto h) { bank->async_initialize(sync.string(), h); });
    auto first = await(f1);
    // Either the first scan was over already, or it was cancelled by the
    // second; either way its handler runs once (a second call would throw).
    EXPECT_TRUE(!first || first == ecanceled) << first.message();
    EXPECT_FALSE(second);
    EXPECT_TRUE(bank->is_open());
    EXPECT_EQ(bucket_files().size(), 3u);
    bank.reset();
}

TEST_F(BankTest, ManyCallersWhileTheBankFlushes) {
    auto& b = open_bank(sync);
    // Enough records to fill the first bucket and make a second one.
    constexpr unsigned threads = 4, per_thread = 450;
    std::vector<std::vector<digest_ptr>> digests(threads);
    for (unsigned t = 0; t < threads; ++t)
        for (unsigned i = 0; i < per_thread; ++i)
            digests[t].push_back(build(random_bytes(40 + i % 7, t * 10000 + i)));

    std::atomic<unsigned> failures{0}, reads_ok{0};
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            std::vector<std::future<error_code>> adds;
            for (unsigned i = 0; i < per_thread; ++i) {
                const auto& d = digests[t][i];
                auto p = std::make_shared<std::promise<error_code>>();
                adds.push_back(p->get_future());
                b.async_add(status_of(t * 100000 + i + 1, 1700000000000000000 + i, d->size), d,
                            [p](const error_code& ec) { p->set_value(ec); });
                if (!b.contains(d->sha256))
                    ++failures;
                if (i % 50 == 0) {
                    auto r = std::make_shared<std::promise<bool>>();
                    auto rf = r->get_future();
                    b.async_read(d->sha256, [r, d](const error_code& ec, digest_ptr got) {
                        r->set_value(!ec && got && got->sha256 == d->sha256);
                    });
                    if (await(rf))
                        ++reads_ok;
                }
            }
            for (auto& f : adds)
                if (await(f))
                    ++failures;
        });
    }
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(reads_ok.load(), threads * ((per_thread + 49) / 50));
    EXPECT_GE(bucket_files().size(), 2u);
    EXPECT_NE(log_buf.text().find("DIGEST \"~digest-000\" is full\n"), std::string::npos);
    for (unsigned t = 0; t < threads; ++t)
        for (unsigned i = 0; i < per_thread; i += 97) {
            const auto& d = digests[t][i];
            auto s = status_of(t * 100000 + i + 1, 1700000000000000000 + i, d->size);
            EXPECT_EQ(b.lookup(s).sha256, d->sha256);
            auto [ec, back] = read(d->sha256);
            ASSERT_FALSE(ec);
            EXPECT_TRUE(*back == *d);
        }
}
