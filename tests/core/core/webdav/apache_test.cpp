// The core against a real Apache httpd with mod_dav on 127.0.0.1 (HTTPS on
// the test's own CA, the DEFLATE input filter): uploads with Expect, MKCOL,
// MOVE, DELETE and an item PROPFIND meet Apache's own answers ("D:"
// prefixes, quoted entity tags, 204), and each ends as the core decides.
#include "tests/core/core/webdav/webdav_fixture.h"

#include "core/core/digest/digest_build.h"
#include "support/apache_dav.h"

#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

namespace velbox::core::detail::test {
namespace {

class Apache : public webdav_fixture {
protected:
    Apache() {
        // The core's disk is Apache's "/disk/" folder.
        disk_root_ = apache.root() + "/disk";
        std::filesystem::create_directories(disk_root_ + "/d");
        if (const passwd* pw = ::getpwnam("nobody"); pw && ::geteuid() == 0)
            for (const auto& p : {disk_root_, disk_root_ + "/d"})
                if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                    ADD_FAILURE() << "cannot hand " << p << " to nobody";
        core_settings s;
        s.ca_file = apache.ca_file();
        core->set_core_settings(s);
        locked([&](core_impl& c) {
            const remote_item dir = remote_dir("d", "");
            const local_item ldir = local_dir(10);
            put("d", with(&ldir, &dir));
            core_test_access::disk_url(c) = apache.url("");
            core_test_access::network_enabled(c) = true;
            return 0;
        });
    }
    ~Apache() override {
        if (HasFailure())
            std::cerr << "access log:\n"
                      << apache.access_log() << "error log:\n"
                      << apache.error_log() << "\n";
    }
    std::string on_disk(const std::string& rel) { return disk_root_ + "/" + rel; }
    void disk_file(const std::string& rel, const std::string& bytes) {
        std::ofstream(on_disk(rel), std::ios::binary) << bytes;
    }
    // The access log's lines ("%r %>s": request line and status).
    bool accessed(const std::string& line) {
        return velbox::test::eventually(
            [&] { return apache.access_log().find(line + " ") != std::string::npos; });
    }
    void local_file_of(const std::string& rel, const std::string& bytes) {
        std::ofstream(at(rel), std::ios::binary) << bytes;
    }

    // Queues the upload of a new local file with its digest and no MIME type.
    std::string upload(const std::string& rel, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
        local_file_of(rel, content);
        util::file_status st;
        boost::system::error_code ec;
        util::get_file_status(st, ec, util::path(at(rel)), false);
        EXPECT_FALSE(ec);
        return locked([&](core_impl& c) {
            const local_item unhashed = local_item_from_status_unhashed(st);
            const local_item li(unhashed.status, content_hashes{util::compute_md5(content),
                                                                util::compute_sha256(content)});
            put(rel, with(&li, nullptr));
            boost::weak_ptr<core_impl> weak = core;
            auto t = std::make_shared<upload_task>(
                [weak, rel](const std::string& key) {
                    if (auto self = weak.lock())
                        static_cast<transfer_side&>(*self).upload_start(util::path(rel), key);
                },
                make_task_key(tag_of(task_type::upload_task), rel), util::path(rel), st,
                util::compute_md5(content), util::compute_sha256(content));
            t->set_mime_type("");
            // The content's digest, as the digest task leaves it.
            auto d =
                std::make_shared<digest>(digest::block_size_for(content.size()), content.size());
            digest_build_sink sink(d);
            sink.write(content.data(), static_cast<std::streamsize>(content.size()));
            sink.close();
            t->digest = d;
            (void)c;
            const std::string key = engine().queue_task(t);
            engine().post_schedule();
            return key;
        });
    }
    std::string mkcol(const std::string& p) {
        return locked([&](core_impl&) {
            const local_item l = local_dir(20 + p.size());
            put(p, with(&l, nullptr));
            boost::weak_ptr<core_impl> weak = core;
            return std::string(engine().queue_task(std::make_shared<mkcol_task>(
                [weak, p](const std::string& key) {
                    if (auto c = weak.lock())
                        static_cast<webdav_side&>(*c).mkcol_start(util::path(p), 0, key);
                },
                make_task_key(tag_of(task_type::mkcol_task), p), util::path(p))));
        });
    }
    std::string move(const std::string& d, const std::string& s) {
        return locked([&](core_impl&) {
            const remote_item r = remote_file("moved-" + s, "content", "");
            const local_item l = local_file(30 + s.size(), "content");
            const stable_item st = stable_from_local_remote(l, r);
            put(s, with(nullptr, &r, &st));
            put(d, with(&l, nullptr));
            const item_id mark = move_item_id(r.identity.id, true);
            boost::weak_ptr<core_impl> weak = core;
            return std::string(engine().queue_task(std::make_shared<remote_move_task>(
                [weak, d, s](const std::string& key) {
                    if (auto c = weak.lock())
                        static_cast<webdav_side&>(*c).remote_move_start(util::path(d),
                                                                        util::path(s), key);
                },
                make_task_key(tag_of(task_type::remote_move_task), s + "\n" + d), util::path(d),
                util::path(s), mark, 0)));
        });
    }
    std::string remove(const std::string& p) {
        const std::string key = locked([&](core_impl&) {
            const remote_item r = remote_file("gone-" + p, "x", "");
            const local_item l = local_file(40 + p.size(), "x");
            const stable_item st = stable_from_local_remote(l, r);
            trinity_item it = with(nullptr, nullptr, &st);
            it.remote.make_redundant();
            put(p, it);
            return engine().queue_remote_delete(util::path(p), false);
        });
        clock.advance(seconds(1));
        return key;
    }

    velbox::test::apache_dav_server apache;
    std::string disk_root_;
};

TEST_F(Apache, APutWithExpectStoresTheFile) {
    // Bytes that do not compress, so that the body goes plain.
    std::mt19937 random(7);
    std::string content(100000, '\0');
    for (auto& c : content)
        c = static_cast<char>(random());
    const std::string key = upload("d/f.txt", content);
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_TRUE(accessed("PUT /disk/d/f.txt HTTP/1.1 201"));
    EXPECT_EQ(velbox::test::read_file(on_disk("d/f.txt")), content);
    EXPECT_TRUE(wait_line("PUT \"d/f.txt\" OK"));
}

TEST_F(Apache, AGzipChunkedPutArrivesDecompressed) {
    // Text that compresses, so that the body goes gzip and chunked.
    std::string content;
    for (int i = 0; content.size() < 200000; ++i)
        content += "line " + std::to_string(i) + " of a text that compresses well\n";
    const std::string key = upload("d/g.txt", content);
    ASSERT_TRUE(eventually_gone(key));
    EXPECT_TRUE(wait_line("PUT \"d/g.txt\" gzip"));
    EXPECT_TRUE(accessed("PUT /disk/d/g.txt HTTP/1.1 201"));
    EXPECT_EQ(velbox::test::read_file(on_disk("d/g.txt")), content);
    EXPECT_TRUE(wait_line("PUT \"d/g.txt\" OK"));
}

TEST_F(Apache, MkcolMoveAndDeleteRows) {
    // MKCOL: created, already there (405), no parent (409 with Apache's page).
    const std::string made = mkcol("d/new");
    EXPECT_TRUE(wait_line("\"d/new\" MKCOL OK"));
    EXPECT_TRUE(eventually_gone(made));
    EXPECT_TRUE(std::filesystem::is_directory(on_disk("d/new")));
    const std::string again = mkcol("d/new");
    EXPECT_TRUE(wait_line("\"d/new\" MKCOL 405 - Not allowed"));
    EXPECT_TRUE(eventually_gone(again));
    const std::string orphan = mkcol("d/none/child");
    EXPECT_TRUE(eventually_gone(orphan));
    EXPECT_TRUE(velbox::test::eventually([&] {
        return has_line_containing("\"d/none/child\" MKCOL 409 - Conflict response body: ");
    }));
    EXPECT_TRUE(reported("d/none/child", 6));

    // MOVE: moved (201); a taken target with "Overwrite: F" stays (412).
    disk_file("d/src", "content");
    const std::string moved = move("d/dst", "d/src");
    EXPECT_TRUE(wait_line("\"d/src\" MOVE to \"d/dst\" OK"));
    EXPECT_TRUE(eventually_gone(moved));
    EXPECT_EQ(velbox::test::read_file(on_disk("d/dst")), "content");
    disk_file("d/src2", "content");
    disk_file("d/taken", "theirs");
    move("d/taken", "d/src2");
    EXPECT_TRUE(wait_line("\"d/src2\" MOVE to \"d/taken\" 412 - Precondition failed"));
    EXPECT_TRUE(accessed("MOVE /disk/d/src2 HTTP/1.1 412"));
    EXPECT_EQ(velbox::test::read_file(on_disk("d/taken")), "theirs");
    EXPECT_EQ(velbox::test::read_file(on_disk("d/src2")), "content");

    // DELETE: Apache answers 204 and the file is gone.
    disk_file("d/old", "x");
    remove("d/old");
    EXPECT_TRUE(wait_line("\"d/old\" DELETE 204"));
    EXPECT_TRUE(accessed("DELETE /disk/d/old HTTP/1.1 204"));
    EXPECT_FALSE(std::filesystem::exists(on_disk("d/old")));
}

TEST_F(Apache, AnItemPropfindReadsApachesMultistatus) {
    disk_file("d/p.txt", "hello");
    const std::string key = locked([&](core_impl&) {
        const remote_item old = remote_file("old", "old", "");
        put("d/p.txt", with(nullptr, &old));
        return dav().queue_propfind(util::path("d/p.txt"), [] {});
    });
    // Apache's multistatus ("D:" prefix, quoted entity tag) lacks the
    // disk's own properties (sha256, file id): the core refuses it.
    EXPECT_TRUE(accessed("PROPFIND /disk/d/p.txt HTTP/1.1 207"));
    EXPECT_TRUE(wait_line("\"d/p.txt\" PROPFIND invalid response"));
    (void)key;
}

TEST_F(Apache, AMultiRangeGetServesTheDeltaRoad) {
    // 20000 bytes in blocks of 2000; the server's copy differs in the
    // second and the eighth block. Apache serves no "?digest": the new
    // content's digest is in the bank already.
    std::mt19937 random(11);
    std::string old_version(20000, '\0');
    for (auto& c : old_version)
        c = static_cast<char>(random());
    std::string fresh = old_version;
    fresh[3000] = static_cast<char>(~fresh[3000]);
    fresh[15000] = static_cast<char>(~fresh[15000]);
    auto d = std::make_shared<digest>(digest::block_size_for(fresh.size()), fresh.size());
    digest_build_sink sink(d);
    sink.write(fresh.data(), static_cast<std::streamsize>(fresh.size()));
    sink.close();
    auto& bank = core_test_access::digests(*core);
    auto opened = std::make_shared<std::promise<boost::system::error_code>>();
    bank.async_initialize(at(".sync"),
                          [opened](const boost::system::error_code& ec) { opened->set_value(ec); });
    ASSERT_FALSE(opened->get_future().get());
    auto added = std::make_shared<std::promise<boost::system::error_code>>();
    bank.async_add(d, [added](const boost::system::error_code& ec) { added->set_value(ec); });
    ASSERT_FALSE(added->get_future().get());

    std::filesystem::create_directories(at("d"));
    local_file_of("d/e.bin", old_version);
    disk_file("d/e.bin", fresh);
    util::file_status st;
    boost::system::error_code ec;
    util::get_file_status(st, ec, util::path(at("d/e.bin")), true);
    ASSERT_FALSE(ec);
    locked([&](core_impl& c) {
        const local_item li = local_item_from_status(st, util::compute_md5(old_version),
                                                     util::compute_sha256(old_version));
        const stable_item stable(li, remote_identity{});
        const remote_item r = remote_file("id-e", fresh, "v1", "e.bin");
        trinity::node* n = put("d/e.bin", with(&li, &r, &stable));
        core_test_access::sync(c).on_trinity_event(n, trinity::event::download_file);
        engine().post_schedule();
        return 0;
    });
    ASSERT_TRUE(wait_line("GET \"d/e.bin\" OK"));
    EXPECT_EQ(velbox::test::read_file(at("d/e.bin")), fresh);
    // One GET for both changed blocks, answered as multipart/byteranges.
    EXPECT_TRUE(accessed("GET /disk/d/e.bin HTTP/1.1 206"));
    EXPECT_NE(apache.access_log().find("\"bytes=2000-3999,14000-15999\""), std::string::npos);
    EXPECT_EQ(apache.access_log().find("GET /disk/d/e.bin HTTP/1.1 200"), std::string::npos);
}

} // namespace
} // namespace velbox::core::detail::test
