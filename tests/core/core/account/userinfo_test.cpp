// The account's concurrency limits and the user-information GET against the
// local test service.
#include "account_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace velbox::core::detail::test {
namespace {

using velbox::test::parse_json;
using velbox::test::record_header;

TEST(ConcurrencyLimit, ReadsDecimalTextBetweenOneAndTen) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"1", 1},           {"10", 10},          {"0", std::nullopt},  {"11", std::nullopt},
        {"-5", std::nullopt}, {"+5", 5},         {"05", 5},            {" 5", std::nullopt},
        {"5 ", std::nullopt}, {"5x", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(parse_concurrency_limit(text), want) << '"' << text << '"';
    core_base::concurrency_limits_type l;
    EXPECT_EQ(l.total_or_1(), 1);
    EXPECT_EQ(l.download_or_3(), 3);
    EXPECT_EQ(l.upload_or_1(), 1);
    l.set_download("4");
    l.set_upload("12");
    EXPECT_EQ(l.download_or_1(), 4);
    EXPECT_EQ(l.upload_or_3(), 3);
}

TEST(UserinfoBody, LinesKeysAndNames) {
    struct row {
        const char* name;
        std::string body;
        std::string uid, login, firstname, lastname;
        bool b2b;
    };
    const row rows[] = {
        {"blank after the colon removed", "uid: 42\nlogin:alice", "42", "alice", "", "", false},
        {"a CR stays in the value", "uid: 42\r\nlogin: alice\r\nis_b2b: true\r\n", "42\r",
         "alice\r", "", "", false},
        {"lines end at LF only", "uid: 42\rlogin: a\nis_b2b: true", "42\rlogin: a", "", "", "",
         true},
        {"tabs and blanks before the value", "uid:\t \t7\nlogin: b", "7", "b", "", "", false},
        {"the first line of a key wins", "uid: 1\nuid: 2\nlogin: c", "1", "c", "", "", false},
        {"fio of three words", "uid: 1\nlogin: c\nfio: Ann Lee Smith", "1", "c", "Ann",
         "Lee Smith", false},
        {"fio of one word", "uid: 1\nlogin: c\nfio: Ann", "1", "c", "", "", false},
        {"names given: no fio", "uid: 1\nlogin: c\nlastname: Roe\nfio: Ann Lee", "1", "c", "",
         "Roe", false},
        {"is_b2b only for true", "uid: 1\nlogin: c\nis_b2b: True", "1", "c", "", "", false},
        {"keys are case-sensitive", "UID: 1\nlogin: c", "", "c", "", "", false},
    };
    for (const auto& r : rows) {
        const auto reply = parse_userinfo_body(r.body);
        EXPECT_EQ(reply.info.uid, r.uid) << r.name;
        EXPECT_EQ(reply.info.login, r.login) << r.name;
        EXPECT_EQ(reply.info.firstname, r.firstname) << r.name;
        EXPECT_EQ(reply.info.lastname, r.lastname) << r.name;
        EXPECT_EQ(reply.info.is_b2b, r.b2b) << r.name;
    }
    const auto all = parse_userinfo_body(
        "country: ru\nclient_status: banned\ntablecast_db_prefix: p_\nconcurrency: 7\n"
        "upload_concurrency:\ndownload_concurrency: 2\nnot a pair\n");
    EXPECT_EQ(all.info.country, "ru");
    EXPECT_EQ(all.info.client_status, "banned");
    EXPECT_EQ(all.info.db_prefix, "p_");
    EXPECT_EQ(all.concurrency, "7");
    EXPECT_EQ(all.upload_concurrency, "");
    EXPECT_EQ(all.download_concurrency, "2");
}

TEST(UserinfoUrl, AllIsAppendedOnce) {
    auto c = std::make_shared<core_impl::userinfo_request_context>();
    c->url = "https://h/?userinfo";
    core_impl::userinfo_request_info first(c, nullptr);
    EXPECT_EQ(c->url, "https://h/?userinfo=all");
    core_impl::userinfo_request_info retry(c, nullptr);
    EXPECT_EQ(c->url, "https://h/?userinfo=all");
    auto bare = std::make_shared<core_impl::userinfo_request_context>();
    bare->url = "?userinfo";
    core_impl::userinfo_request_info b(bare, nullptr);
    EXPECT_EQ(bare->url, "?userinfo");
}

// Holds the core strand until opened, so that completions wait.
class strand_gate {
public:
    explicit strand_gate(core_impl& core) {
        std::promise<void> entered;
        auto future = opened_.get_future().share();
        core.core_strand().post([&entered, future] {
            entered.set_value();
            future.wait();
        });
        entered.get_future().wait();
    }
    ~strand_gate() { open(); }
    void open() {
        if (!done_)
            opened_.set_value();
        done_ = true;
    }

private:
    std::promise<void> opened_;
    bool done_ = false;
};

class Userinfo : public account_fixture {
protected:
    // An installed index and no push identifier: each start of the push
    // channel is seen by its refusal's log line.
    void observe_push_starts() {
        locked([](core_impl& c) {
            sync_test_access::index(c).allow_incremental();
            core_test_access::session_id(c).clear();
            return 0;
        });
    }
    std::size_t push_starts() {
        std::size_t n = 0;
        for (const auto& l : log())
            n += l == "Zirra cannot start because zirra_id is empty";
        return n;
    }
    void answer(const std::string& body, int status = 200) {
        Json::Value r;
        r["status"] = status;
        r["body"] = body;
        service.script("GET", "/", r);
    }
};

TEST_F(Userinfo, TheGetAsSentAndItsRecord) {
    observe_push_starts();
    locked([](core_impl& c) {
        account_test_access::install_device_id(c) = "dev-1";
        account_test_access::install_os(c) = "lin x 6.1";
        return 0;
    });
    answer("uid: 1001\nlogin: user1\nfirstname: Ann\nlastname: Lee\ncountry: ru\n"
           "client_status: ok\ntablecast_db_prefix: db_\nis_b2b: true\n"
           "upload_concurrency: 2\ndownload_concurrency: 5\nconcurrency: 7\n");
    const auto e = userinfo(false);
    const auto& d = userinfo_of(e);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.info.uid, "1001");
    EXPECT_EQ(d.info.login, "user1");
    EXPECT_EQ(d.info.firstname, "Ann");
    EXPECT_EQ(d.info.lastname, "Lee");
    EXPECT_EQ(d.info.country, "ru");
    EXPECT_EQ(d.info.client_status, "ok");
    EXPECT_EQ(d.info.db_prefix, "db_");
    EXPECT_TRUE(d.info.is_b2b);
    EXPECT_TRUE(d.info.properties.empty());

    const auto seen = requests_to("GET", "/");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["target"].asString(), "/?userinfo=all");
    EXPECT_EQ(seen[0]["body_length"].asInt(), 0);
    EXPECT_EQ(record_header(seen[0], "Authorization"), "OAuth " + service.account().token);
    EXPECT_EQ(record_header(seen[0], "X-Install-DeviceID"), "dev-1");
    EXPECT_EQ(record_header(seen[0], "X-Install-OS"), "lin x 6.1");
    EXPECT_EQ(record_header(seen[0], "X-Install-Product"), "");
    EXPECT_EQ(record_header(seen[0], "Orvenna-OEM"), "");
    EXPECT_NE(record_header(seen[0], "User-Agent"), "");

    EXPECT_TRUE(settled());
    EXPECT_TRUE(has_line("User info GET"));
    EXPECT_TRUE(has_line("User info GET OK (concurrency 2 / 5 / 7)"));
    locked([](core_impl& c) {
        EXPECT_EQ(account_test_access::uid(c), "1001");
        EXPECT_EQ(account_test_access::limits(c).total, 7);
        EXPECT_EQ(account_test_access::limits(c).download, 5);
        EXPECT_EQ(account_test_access::limits(c).upload, 2);
        return 0;
    });
    EXPECT_EQ(push_starts(), 1u);
}

TEST_F(Userinfo, LimitsFollowEveryReplyAndTheSameUidKeepsThePushChannel) {
    observe_push_starts();
    answer("uid: 1001\nlogin: user1\nconcurrency: 7\n");
    EXPECT_EQ(userinfo_status(false), 0);
    // No "concurrency" now: the total goes, and with it the pass's 7.
    answer("uid: 1001\nlogin: user1\ndownload_concurrency: 0\n");
    core_base::concurrency_limits_type over;
    over.total = 2;
    locked([&](core_impl& c) {
        account_test_access::set_override(c, over);
        return 0;
    });
    EXPECT_EQ(userinfo_status(false), 0);
    EXPECT_TRUE(settled());
    EXPECT_TRUE(has_line("User info GET OK (concurrency 1 / 1 / 7)"));
    EXPECT_TRUE(has_line("User info GET OK (concurrency 1 / 1 / 1)"));
    EXPECT_TRUE(has_line("Concurrency override ( 1 / 1 / 2)"));
    locked([](core_impl& c) {
        EXPECT_EQ(account_test_access::limits(c).total, std::nullopt);
        return 0;
    });
    EXPECT_EQ(push_starts(), 1u);
}

TEST_F(Userinfo, StatusesOfTheReply) {
    struct row {
        const char* name;
        std::string reply; // script
        int status;
        const char* line;
    };
    const row rows[] = {
        {"forbidden", R"({"status": 401, "body": "Access forbidden"})", 5, "User info GET 401"},
        {"forbidden with a line feed is a refusal", R"({"status": 401, "body": "Access forbidden\n"})",
         1, "User info GET 401"},
        {"payment required", R"({"status": 402})", 4, "User info GET 402"},
        {"unavailable", R"({"status": 503})", 3,
         "User info GET 503 - Service temporary unavailable"},
        {"not found", R"({"status": 404})", 7, "User info GET 404 - Not found"},
        // A reply that cannot be read is the server's failure, not the network's.
        {"no login", R"({"body": "uid: 77\n"})", 3, "User info GET invalid response body"},
        {"a body cut short", R"({"body": "uid: 1\nlogin: x\n", "cut_after": 3})", 7,
         "User info GET receive error \a ("},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.script("GET", "/", parse_json(r.reply));
        EXPECT_EQ(userinfo_status(false), r.status);
        EXPECT_TRUE(settled());
        EXPECT_TRUE(has_line_starting(r.line)) << r.line;
    }
    // The reply without a login still gave its user id.
    locked([](core_impl& c) {
        EXPECT_EQ(account_test_access::uid(c), "77");
        return 0;
    });
    EXPECT_EQ(service.requests().size(), std::size(rows));
}

// A peer that reads the request and hangs up without a word.
class hangup_peer {
public:
    hangup_peer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("hangup_peer: no socket");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buffer[4096];
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(c, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                head.append(buffer, std::size_t(got));
            }
            ::close(c);
        });
    }
    ~hangup_peer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(Userinfo, AConnectionClosedBeforeTheHeadIsToldApart) {
    hangup_peer peer;
    userinfo_events events;
    auto c = context(events.make(), false);
    c->url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/?userinfo";
    core->request_userinfo(c);
    EXPECT_EQ(userinfo_of(events.wait().front()).result, 6);
    EXPECT_TRUE(settled());
    EXPECT_TRUE(has_line_starting("User info GET response error \a ("));
}

TEST_F(Userinfo, TheRestartProbeReportsToNoOneButTakesTheUserId) {
    answer("uid: 5\nlogin: l\nupload_concurrency: 4\n");
    locked([&](core_impl& c) {
        c.start_userinfo_get(service.url("storage", "/?userinfo"), 120000, false);
        return 0;
    });
    EXPECT_TRUE(settled());
    EXPECT_EQ(requests_to("GET", "/")[0]["target"].asString(), "/?userinfo=all");
    locked([](core_impl& c) {
        EXPECT_EQ(account_test_access::uid(c), "5");
        EXPECT_EQ(account_test_access::limits(c).upload, 4);
        return 0;
    });
}

TEST_F(Userinfo, TheDeadlineClosesAnExchangeThatGetsNoAnswer) {
    reply("GET", "/", R"({"silence": true})");
    userinfo_events events;
    core->request_userinfo(context(events.make(), false, 120000));
    service.requests(1);
    clock.advance(seconds(119));
    EXPECT_EQ(events.count(), 0u);
    clock.advance(seconds(1));
    EXPECT_EQ(userinfo_of(events.wait().front()).result, 7);
    EXPECT_TRUE(settled());
    EXPECT_TRUE(has_line("User info GET timeout"));
    EXPECT_TRUE(has_line_starting("User info GET response error \a ("));
}

TEST_F(Userinfo, StopsWaitForTheExchangesAndRefuseNewOnes) {
    // Nothing in flight: at once.
    core->stop_userinfo_and_wait();
    reply("GET", "/", R"({"silence": true})");
    userinfo_events held, refused;
    core->request_userinfo(context(held.make(), false));
    service.requests(1);
    // The strand is held, so the closed exchange cannot end before both
    // stops wait and a new start has come.
    strand_gate gate(*core);
    auto waiter = [&] {
        return locked([](core_impl& c) { return account_test_access::stop_waiter(c); });
    };
    std::thread first([&] { core->stop_userinfo_and_wait(); });
    ASSERT_TRUE(velbox::test::eventually([&] { return waiter() != nullptr; }));
    const void* first_waiter = waiter();
    std::thread second([&] { core->stop_userinfo_and_wait(); });
    // The second stop chains its signal to the first one's.
    ASSERT_TRUE(velbox::test::eventually([&] { return waiter() != first_waiter; }));
    core->request_userinfo(context(refused.make(), false));
    EXPECT_EQ(userinfo_of(refused.wait().front()).result, 7);
    EXPECT_TRUE(has_line("User info GET stop pending"));
    gate.open();
    first.join();
    second.join();
    EXPECT_EQ(userinfo_of(held.wait().front()).result, 7);
    EXPECT_TRUE(settled());
    EXPECT_EQ(requests_to("GET", "/").size(), 1u);
    // Once the stop is over, a start goes out again.
    answer("uid: 1\nlogin: l\n");
    EXPECT_EQ(userinfo_status(false), 0);
}

} // namespace
} // namespace velbox::core::detail::test
