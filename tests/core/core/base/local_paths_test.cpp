#include "tests/core/core/base/base_access.h"
#include "tests/core/core/base/core_fixture.h"

#include "core/core/base/core_paths.h"
#include "core/core/base/core_task_types.h"

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include <fstream>

namespace velbox::core::detail::test {
namespace {

namespace fs = boost::filesystem;

TEST(RelativePathBelow, Table) {
    struct row {
        const char* p;
        const char* base;
        bool ci;
        const char* expected;
    };
    const row rows[] = {
        {"a/b/c", "a", false, "b/c"},  {"a/b/c", "A", true, "b/c"},
        {"a/b/c", "A", false, ""},     {"a/b/c", "a/b/c", false, ""},
        {"a/b/c", "", false, "a/b/c"}, {"a", "a/b", false, ""},
        {"a/bc/d", "a/b", false, ""},  {"\xC3\x89t\xC3\xA9/x", "\xC3\xA9T\xC3\x89", true, "x"},
        {"x/y", "a", true, ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(relative_path_below(util::path(r.p), util::path(r.base), r.ci).string(),
                  r.expected)
            << r.p << " below " << r.base << (r.ci ? " (ci)" : "");
}

TEST(LocalPathHelpers, Table) {
    EXPECT_EQ(sync_meta_dir_name(), ".sync");
    EXPECT_EQ(&sync_meta_dir_name(), &sync_meta_dir_name());
    EXPECT_EQ(normalize_slash_path("a/./b/../c"), "a/c");
    EXPECT_TRUE(is_subpath(util::path("a/b"), util::path("a"), false));
    EXPECT_FALSE(is_subpath(util::path("ab"), util::path("a"), false));
    EXPECT_TRUE(is_subpath(util::path("A/b"), util::path("a"), true));
    EXPECT_TRUE(contains_slash("a/b"));
    EXPECT_FALSE(contains_slash("ab"));
}

class LocalPaths : public core_fixture {
protected:
    LocalPaths() {
        char templ[] = "/tmp/velbox-paths-XXXXXX";
        dir = ::mkdtemp(templ);
        core_test_access::root(*core) = dir;
    }
    ~LocalPaths() override {
        boost::system::error_code ec;
        fs::remove_all(dir, ec);
    }
    void make_file(const std::string& rel) {
        fs::create_directories(fs::path(dir + "/" + rel).parent_path());
        std::ofstream(dir + "/" + rel) << "x";
    }
    trinity::node* add_item(const std::string& rel, bool directory) {
        auto& index = core_test_access::index(*core);
        util::file_status st =
            directory ? util::file_status(true) : util::file_status(std::uint64_t(3));
        return index.insert(util::path(rel), trinity_item(local_item_from_status_unhashed(st)))
            .first;
    }

    std::string dir;
};

TEST_F(LocalPaths, IgnorePatternMatchesWholePaths) {
    struct row {
        const char* p;
        bool directory;
        bool ignored;
    };
    const row with_default[] = {
        {".sync/core.log", false, true},  {".sync", true, true},
        {".sync", false, false},          {".directory", false, true},
        {"sub/.directory", false, false}, {"sub/.sync/x", false, false},
        {"a.txt", false, false},
    };
    for (const auto& r : with_default)
        EXPECT_FALSE(core->is_ignored(util::path(r.p), r.directory)) << "no pattern: " << r.p;
    core->set_ignore_pattern(std::string("[.]sync/.*|") + "[.]directory");
    for (const auto& r : with_default)
        EXPECT_EQ(core->is_ignored(util::path(r.p), r.directory), r.ignored)
            << r.p << (r.directory ? " (directory)" : "");

    // A bad pattern changes nothing.
    EXPECT_THROW(core->set_ignore_pattern("(unclosed"), boost::regex_error);
    EXPECT_TRUE(core->is_ignored_file(util::path(".sync/core.log")));
    core->set_ignore_pattern("");
    EXPECT_FALSE(core->is_ignored_file(util::path(".sync/core.log")));
    EXPECT_FALSE(core->is_ignored_dir(util::path(".sync")));
}

TEST_F(LocalPaths, MetadataFolderIsRecognisedByIdentity) {
    fs::create_directories(dir + "/.sync");
    fs::create_directories(dir + "/other/.sync");
    fs::create_directories(dir + "/x.sync2");
    fs::create_directories(dir + "/sub");
    fs::create_symlink(dir + "/.sync", dir + "/sub/.sync");
    make_file(".sync/core.log");
    struct row {
        std::string p;
        bool meta;
    };
    const row rows[] = {
        {".sync", true},
        {".sync/core.log", true},
        {"sub/.sync", true},
        {"sub/.sync/core.log", true},
        {"other/.sync", false},
        {"other/.sync/y", false},
        {"x.sync2/y", false},
        {"a.sync", false},
        {"", false},
        // A path is sync-relative: an absolute text is taken below the root too.
        {dir + "/.sync/core.log", false},
        {dir + "/other/.sync", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(core->is_sync_meta_path(util::path(r.p)), r.meta) << r.p;
}

TEST_F(LocalPaths, NoMetadataFolderMeansNothingIsInIt) {
    fs::create_directories(dir + "/other/.sync");
    EXPECT_FALSE(core->is_sync_meta_path(util::path(".sync")));
    EXPECT_FALSE(core->is_sync_meta_path(util::path("other/.sync/x")));
    // A file named like the folder is not the folder.
    make_file(".sync");
    EXPECT_FALSE(core->is_sync_meta_path(util::path(".sync")));
}

TEST_F(LocalPaths, DirectoriesByTheIndexOrTheDisk) {
    fs::create_directories(dir + "/real");
    make_file("file.txt");
    fs::create_symlink(dir + "/real", dir + "/link");
    fs::create_symlink(dir + "/file.txt", dir + "/filelink");
    fs::create_symlink(dir + "/gone", dir + "/broken");
    add_item("indexed-dir", true);
    add_item("indexed-file", false);
    fs::create_directories(dir + "/indexed-file"); // the index decides
    struct row {
        const char* p;
        bool directory;
    };
    const row rows[] = {
        {"", true},          {"real", true},        {"link", true},
        {"file.txt", false}, {"filelink", false},   {"broken", false},
        {"missing", false},  {"indexed-dir", true}, {"indexed-file", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(core->is_directory(util::path(r.p)), r.directory) << r.p;
}

// A task of a given type with a path and a second path.
class typed_task : public core_base::task {
public:
    typed_task(task_type t, std::string p, std::string second)
        : task(make_task_key(tag_of(t), p)), type_(t), path_(std::move(p)),
          second_(std::move(second)) {}
    std::uint64_t type_tag() const override { return tag_of(type_); }
    const util::path* task_path() const override { return &path_; }
    const util::path* second_path() const override { return &second_; }
    void set_second_path(const util::path& p) override { second_ = p; }

private:
    task_type type_;
    util::path path_;
    util::path second_;
};

TEST_F(LocalPaths, TaskItemsAreStampedByTaskType) {
    struct row {
        task_type type;
        const char* stamped; // "" for none
    };
    const row rows[] = {
        {task_type::upload_task, "a"},       {task_type::download_task, "a"},
        {task_type::photo_upload_task, "a"}, {task_type::mkcol_task, "a"},
        {task_type::share_task, "a"},        {task_type::local_mkdir_task, "a"},
        {task_type::remote_move_task, "b"},  {task_type::local_move_task, "b"},
        {task_type::remote_delete_task, ""}, {task_type::local_delete_task, ""},
        {task_type::propfind_task, ""},
    };
    for (const auto& r : rows) {
        auto& index = core_test_access::index(*core);
        index.clear();
        trinity::node* a = add_item("a", false);
        trinity::node* b = add_item("b", false);
        core->stamp_task_item(std::make_shared<typed_task>(r.type, "a", "b"));
        const std::string stamped = !a->value.sync_time.is_not_a_date_time()   ? "a"
                                    : !b->value.sync_time.is_not_a_date_time() ? "b"
                                                                               : "";
        EXPECT_EQ(stamped, r.stamped) << tag_of(r.type);
    }
    core->stamp_task_item(nullptr);
}

TEST(TaskSetTarget, SetsTheSecondPath) {
    auto t = std::make_shared<typed_task>(task_type::local_move_task, "a", "b");
    task_set_target(t, "c/d");
    EXPECT_EQ(t->second_path()->string(), "c/d");
    task_set_target(nullptr, "x");
}

} // namespace
} // namespace velbox::core::detail::test
