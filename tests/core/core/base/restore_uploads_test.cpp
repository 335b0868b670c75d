#include "tests/core/core/base/base_access.h"
#include "tests/core/core/base/core_fixture.h"

#include "tests/core/core/base/recording_restore_db.h"
#include "tests/core/core/base/recording_uploader.h"
#include "core/util/hashes.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

namespace velbox::core::detail::test {
namespace {

namespace fs = boost::filesystem;

class RestoreUploads : public core_fixture {
protected:
    RestoreUploads() {
        char templ[] = "/tmp/velbox-restore-XXXXXX";
        dir = ::mkdtemp(templ);
        core_test_access::root(*core) = dir;
        core_test_access::status(*core) = 1;
        core_test_access::token(*core) = "token";
        auto l = lock();
        db = std::make_shared<recording_restore_db>(core_test_access::io(*core));
        core_test_access::set_restore_db(*core, db);
        uploader = std::make_shared<recording_uploader>();
        core_test_access::uploader(*core) = uploader;
    }
    ~RestoreUploads() override {
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }
    void TearDown() override {
        core_test_access::root(*core) = util::path();
        core_fixture::TearDown();
    }

    // A local file with its index item, as the index saw it.
    void add_file(const std::string& rel, const std::string& content,
                  const std::string& indexed_content = {}) {
        const std::string file = dir + "/" + rel;
        fs::create_directories(fs::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << content;
        util::file_status st;
        util::get_file_status_nothrow(st, file, true);
        const std::string hashed = indexed_content.empty() ? content : indexed_content;
        auto& index = core_test_access::index(*core);
        const util::path parent = util::path(rel).parent_path();
        if (!parent.empty())
            index.insert(parent,
                         trinity_item(local_item_from_status_unhashed(util::file_status(true))));
        index.insert(util::path(rel),
                     trinity_item(local_item_from_status(st, util::compute_md5(hashed),
                                                         util::compute_sha256(hashed))));
    }
    static restore_file_info item_of(const std::string& content) {
        return {util::compute_md5(content).to_hex(), util::compute_sha256(content).to_hex(),
                std::int64_t(content.size())};
    }
    std::vector<std::string> uploaded() {
        std::vector<std::string> out;
        for (const auto& u : uploader->requests())
            out.push_back(u.file.string().substr(dir.size() + 1));
        return out;
    }

    std::string dir;
    std::shared_ptr<recording_restore_db> db;
    std::shared_ptr<recording_uploader> uploader;
};

TEST_F(RestoreUploads, TheFirstMatchingLocalCopyIsUploaded) {
    ASSERT_TRUE(db);
    ASSERT_TRUE(uploader);
    add_file("a/one.txt", "restore me");
    add_file("b/two.txt", "restore me");
    add_file("c.txt", "other content");
    db->set_items({item_of("restore me"), item_of("not here")});
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"a/one.txt"}));
    const auto u = uploader->requests().front();
    EXPECT_EQ(u.md5, util::compute_md5(std::string("restore me")).to_hex());
    EXPECT_EQ(u.size, 10u);
    EXPECT_EQ(uploader->drops(), 1);
}

TEST_F(RestoreUploads, MismatchesAreSkipped) {
    add_file("same-size.txt", "abcdefgh", "ABCDEFGH"); // the index knows other bytes
    add_file("upper.txt", "upper case");
    add_file("md5.txt", "md5 differs");
    add_file("size.txt", "size differs");
    restore_file_info upper = item_of("upper case");
    for (auto& c : upper.sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    restore_file_info md5 = item_of("md5 differs");
    md5.md5 = util::compute_md5(std::string("something else")).to_hex();
    restore_file_info size = item_of("size differs");
    size.size += 1;
    restore_file_info bad = item_of("md5 differs");
    bad.sha256 = "not hex";
    db->set_items({item_of("abcdefgh"), upper, md5, size, bad});
    EXPECT_TRUE(uploaded().empty());
}

TEST_F(RestoreUploads, AFileChangedSinceItWasIndexedIsNotHandedOver) {
    add_file("rewritten.txt", "content");
    // Rewritten since with other bytes of the same size: the index's digests
    // describe the old content.
    std::ofstream(dir + "/rewritten.txt", std::ios::binary | std::ios::trunc) << "CONTENT";
    struct timespec ts[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/rewritten.txt").c_str(), ts, 0), 0);
    add_file("z-kept.txt", "content"); // after the rewritten one in index order
    db->set_items({item_of("content")});
    EXPECT_EQ(uploaded(), (std::vector<std::string>{"z-kept.txt"}));
}

TEST_F(RestoreUploads, NothingWhileTheCoreCannotWork) {
    add_file("a.txt", "restore me");
    core_test_access::token(*core).clear();
    db->set_items({item_of("restore me")});
    EXPECT_TRUE(uploaded().empty());
    // A missing file is skipped as well.
    core_test_access::token(*core) = "token";
    fs::remove(dir + "/a.txt");
    db->set_items({item_of("restore me")});
    EXPECT_TRUE(uploaded().empty());
}

} // namespace
} // namespace velbox::core::detail::test
