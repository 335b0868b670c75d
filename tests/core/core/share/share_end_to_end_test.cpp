// Sharing and links end to end: a publish that waits for an upload rides on
// its PUT, and symbolic links travel between two sync folders of one account
// through the local test service.
#include "core/core/share/share_side.h"
#include "tests/core/core/facade/end_to_end_fixture.h"
#include "tests/core/core/share/share_fixture.h"

#include <unistd.h>

namespace velbox::core::detail::test {
namespace {

class ShareEndToEnd : public end_to_end_fixture {
protected:
    // A core of its own on a second folder, for the same account.
    boost::shared_ptr<core_impl> second_core() {
        auto c = make_core(other_logs_.path());
        fs::create_directory(other_root_.path() + "/.sync");
        core_test_access::root(*c) = other_root_.path();
        configure(*c);
        return c;
    }
    // Every entry below a root but ".sync": a link as "-> target", a folder
    // as "/", a file as its bytes.
    static std::map<std::string, std::string> entries(const std::string& root) {
        std::map<std::string, std::string> out;
        std::error_code ec;
        auto it = fs::recursive_directory_iterator(root, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string rel = it->path().lexically_relative(root).string();
            if (rel == ".sync" || rel.rfind(".sync/", 0) == 0 || rel.find(".upload-") != std::string::npos)
                continue;
            std::error_code e;
            if (it->is_symlink(e))
                out[rel] = "-> " + fs::read_symlink(it->path(), e).string();
            else if (it->is_directory(e))
                out[rel] = "/";
            else
                out[rel] = velbox::test::read_file(it->path().string());
        }
        return out;
    }
    // Moves the clock a second at a time, asking both cores for the
    // server's changes, until `done` holds.
    bool run_until(const std::vector<core_impl*>& cores, const std::function<bool()>& done) {
        for (int i = 0; i < 3000; ++i) {
            if (done())
                return true;
            if (i % 5 == 0)
                for (core_impl* c : cores) {
                    boost::mutex::scoped_lock lock(core_test_access::mutex(*c));
                    access::schedule_index(*c, true);
                }
            clock.advance(seconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string header_of(const Json::Value& request, const std::string& name) {
        return velbox::test::record_header(request, name);
    }

    velbox::test::scratch_root other_root_;
    share_answers answers;
};

TEST_F(ShareEndToEnd, APublishWaitingForTheUploadRidesOnItsPut) {
    write_local("new.txt", "to be published");
    start_from_empty_state();
    share_test_access::side(*core).share(answers.requester("a"), util::path("new.txt"));
    ASSERT_TRUE(run_until({core.get()}, [&] { return answers.texts().size() >= 1; }));
    const std::string got = answers.texts()[0];
    EXPECT_EQ(got.rfind("a 1 -1 -1 -1 " + service.url("storage") + "/d/", 0), 0u) << got;
    const auto puts = requests_of("PUT", "/disk/new.txt");
    ASSERT_FALSE(puts.empty());
    EXPECT_EQ(header_of(puts.back(), "Content-Disposition"), "attachment; public=true");
    // The link was read after the upload, by a share query of the file.
    const auto queries = requests_of("PROPFIND", "/disk/new.txt");
    ASSERT_FALSE(queries.empty());
    EXPECT_GT(queries.back()["seq"].asInt(), puts.back()["seq"].asInt());
    EXPECT_TRUE(requests_of("PROPPATCH", "/disk/new.txt").empty());
    // A second publish of the published file asks the server and gets the same link.
    share_test_access::side(*core).share(answers.requester("b"), util::path("new.txt"));
    ASSERT_TRUE(run_until({core.get()}, [&] { return answers.texts().size() >= 2; }));
    EXPECT_EQ(answers.texts()[1].substr(2), got.substr(2));
}

TEST_F(ShareEndToEnd, SymbolicLinksTravelBetweenTwoFolders) {
    fs::create_directories(at("docs/sub"));
    write_local("docs/a.txt", "a");
    write_local("docs/sub/b.txt", "b");
    ASSERT_EQ(::symlink("docs/a.txt", at("file-link").c_str()), 0);
    ASSERT_EQ(::symlink("docs/sub", at("dir-link").c_str()), 0);
    start_from_empty_state();
    // The links reach the server as items carrying their values.
    const auto stored = [&](const std::string& p) {
        for (const auto& r : requests_of("PROPPATCH", "/disk/" + p))
            if (r["status"].asInt() == 207)
                return r["body"].asString();
        return std::string();
    };
    ASSERT_TRUE(run_until({core.get()}, [&] {
        return !stored("file-link").empty() && !stored("dir-link").empty() && task_count() == 0;
    }));
    // The alias, built here from its parts, travels with "%" escaped.
    const std::string check = symlink_alias_check("disk", "docs/a.txt");
    EXPECT_NE(stored("file-link").find("%25disk%25" + check + "%25docs/a.txt"), std::string::npos)
        << stored("file-link");
    EXPECT_TRUE(fs::is_regular_file(service.disk_path("file-link")));
    EXPECT_TRUE(fs::is_directory(service.disk_path("dir-link")));

    auto b = second_core();
    start_from_empty_state(*b, other_root_.path());
    const std::string other = other_root_.path();
    const bool arrived = run_until({core.get(), b.get()}, [&] {
        const auto e = entries(other);
        auto has = [&](const std::string& k, const std::string& v) {
            auto f = e.find(k);
            return f != e.end() && f->second == v;
        };
        return has("file-link", "-> " + other + "/docs/a.txt") &&
               has("dir-link", "-> " + other + "/docs/sub") && has("docs/sub/b.txt", "b");
    });
    if (!arrived)
        for (const auto& [k, v] : entries(other))
            std::cerr << "second: " << k << " " << v.substr(0, 40) << "\n";
    ASSERT_TRUE(arrived);
    EXPECT_EQ(velbox::test::read_file(other + "/file-link"), "a");
    stop(b);
}

} // namespace
} // namespace velbox::core::detail::test
