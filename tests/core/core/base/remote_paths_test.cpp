/*
 * Checks how the core turns an index path into the names and the url the service knows, and how it
 * maps remote names back to the index. The fixture writes the index, the local table of special
 * folders and the server's table of default folders straight into the core, so no exchange with a
 * service is needed. The tests then compare the results of the path methods with tables of
 * expected text. Special folder urls are kept in remote names, so classification depends on the
 * index's name translation.
 */
#include "tests/core/core/base/base_access.h"
#include "tests/core/core/base/core_fixture.h"

#include "core/core/base/core_paths.h"

namespace velbox::core::detail::test {
namespace {

// The seam gets exactly one slash: one trailing slash of `a` and one leading slash of `b` count as
// that slash, and no more are removed, so "a/" and "//b" give "a//b". If either side is empty no
// slash is added, and "/x" after an empty text loses its own.
TEST(JoinPaths, Table) {
    struct row {
        const char *a, *b, *joined;
    };
    const row rows[] = {
        {"", "/x", "x"},    {"a/", "/b", "a/b"},   {"a", "", "a"},
        {"", "x", "x"},     {"a", "b", "a/b"},     {"a/", "b", "a/b"},
        {"a", "/b", "a/b"}, {"a/", "//b", "a//b"}, {"", "", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(join_paths(r.a, r.b), r.joined) << r.a << " + " << r.b;
        // The form that appends in place must agree with the one that returns a new text.
        std::string a = r.a;
        append_path_text(a, r.b);
        EXPECT_EQ(a, r.joined) << r.a << " + " << r.b;
    }
}

class RemotePaths : public core_fixture {
protected:
    trinity& index() { return core_test_access::index(*core); }

    // An index item; with a remote name it has a remote side of that name.
    trinity::node* add(const std::string& p, bool directory, const char* remote_name) {
        trinity_item item;
        // A null name makes an item with a local side only, which is how the tests get a node
        // without a remote name.
        if (remote_name) {
            remote_item r;
            r.identity.name = remote_name;
            r.kind_flags = directory ? 2 : 1;
            item = trinity_item(r);
        } else {
            item = trinity_item(local_item_from_status_unhashed(
                directory ? util::file_status(true) : util::file_status(std::uint64_t(1))));
        }
        trinity::node* n = index().insert(util::path(p), item).first;
        // Called for both sorts of item, after the insertion, as it needs the node that insert()
        // returned.
        index().map_alias(n);
        return n;
    }
    // Entries keep the order in which they were added. Flags of 2 make special_folder_url() report
    // the folder as safe, and 0 makes it report the opposite.
    void add_special(int kind, const std::string& url, unsigned char flags = 0) {
        local_special_url s;
        s.type_ = kind;
        s.url_ = url;
        s.flags_ = flags;
        core_test_access::special(*core).push_back(s);
    }
    // With `classify` false the entry does not take part in classify_special_path(), but its url
    // is still found by kind.
    void add_default(int kind, const std::string& url, bool classify) {
        core_test_access::defaults(*core).push_back(default_special_url{kind, url, classify});
    }
};

TEST_F(RemotePaths, WithoutADiskUrlTheRootIsDisk) {
    EXPECT_EQ(core->remote_root(), "disk");
    // Without a disk url the result is a relative path. The space is escaped and the slashes
    // between components are kept.
    EXPECT_EQ(core->remote_path(util::path("Docs/a b.txt"), false), "disk/Docs/a%20b.txt");
    EXPECT_EQ(core->disk_url(), "");
}

// Names are translated component by component from the root. In "Local/unknown/child" the first
// becomes "Remote Name"; "unknown" is not in the index, so it and what follows stay as they are.
// For the same reason "nothere/Local" keeps "Local", although the root has an item of that name.
// "plain" has no remote name and keeps its own, yet its child is still translated.
TEST_F(RemotePaths, ComponentsTakeTheRemoteNamesTheIndexKnows) {
    core_test_access::disk_url(*core) = "https://h:8443";
    add("Docs", true, "Docs");
    add("Docs/a b.txt", false, "a b.txt");
    add("Local", true, "Remote Name");
    add("Local/child", false, "Child?");
    add("plain", true, nullptr);          // no remote side
    add("plain/known", false, "Known#1"); // its child has one
    struct row {
        const char* p;
        const char* names;
        const char* url;
    };
    const row rows[] = {
        {"Docs/a b.txt", "Docs/a b.txt", "https://h:8443/disk/Docs/a%20b.txt"},
        {"Local/child", "Remote Name/Child?", "https://h:8443/disk/Remote%20Name/Child%3F"},
        {"Local/unknown/child", "Remote Name/unknown/child",
         "https://h:8443/disk/Remote%20Name/unknown/child"},
        {"nothere/Local", "nothere/Local", "https://h:8443/disk/nothere/Local"},
        {"plain/known", "plain/Known#1", "https://h:8443/disk/plain/Known%231"},
        {"docs/a b.txt", "docs/a b.txt", "https://h:8443/disk/docs/a%20b.txt"},
        {"", "", "https://h:8443/disk"},
    };
    for (const auto& r : rows) {
        // The names come back unescaped; only the url escapes them, so "Child?" turns into
        // "Child%3F" there.
        EXPECT_EQ(core->to_remote_names(util::path(r.p)), r.names) << r.p;
        EXPECT_EQ(core->remote_path(util::path(r.p), false), r.url) << r.p;
        // The special tables are empty in this test, so asking for aliases changes nothing.
        EXPECT_EQ(core->remote_path(util::path(r.p), true), r.url) << r.p << " (alias)";
    }
}

TEST_F(RemotePaths, SpecialFoldersByAlias) {
    core_test_access::disk_url(*core) = "https://h";
    // The local and the remote name differ, so the entries below match only after translation:
    // "Photos/Camera/x.jpg" becomes "Фото/Camera/x.jpg", which lies in the photostream folder and
    // leaves "x.jpg".
    add("Photos", true, "Фото");
    add_special(special_downloads, "Downloads");
    add_special(special_photostream, "Фото/Camera");
    add_special(special_screenshots, "Фото/Camera/Shots");
    struct row {
        const char* p;
        int kind;
        const char* rest;
        const char* alias_url;
        bool item;
    };
    const row rows[] = {
        {"Downloads/x y", special_downloads, "x y", "https://h/downloads/x%20y", false},
        {"Downloads", special_downloads, "", "https://h/downloads", true},
        {"Photos/Camera/x.jpg", special_photostream, "x.jpg", "https://h/photostream/x.jpg", false},
        {"Photos/Camera", special_photostream, "", "https://h/photostream", true},
        // The shortest matching prefix decides.
        {"Photos/Camera/Shots/s.png", special_photostream, "Shots/s.png",
         "https://h/photostream/Shots/s.png", false},
        {"Photos/other", special_none, "Фото/other",
         "https://h/disk/%D0%A4%D0%BE%D1%82%D0%BE/other", false},
        {"downloads/x", special_none, "downloads/x", "https://h/disk/downloads/x", false},
    };
    for (const auto& r : rows) {
        // For a special folder `rest` is what follows the folder; for special_none it is the whole
        // path in remote names. Matching heeds case, so "downloads/x" is an ordinary path.
        const auto [kind, rest] = core->classify_special_path(util::path(r.p));
        EXPECT_EQ(kind, r.kind) << r.p;
        EXPECT_EQ(rest, r.rest) << r.p;
        EXPECT_EQ(core->remote_path(util::path(r.p), true), r.alias_url) << r.p;
        // True for the folder itself only, while the photostream check below also holds for what
        // lies inside it.
        EXPECT_EQ(core->is_special_folder_item(util::path(r.p)), r.item) << r.p;
        EXPECT_EQ(core->is_in_photostream_folder(util::path(r.p)), r.kind == special_photostream)
            << r.p;
    }
}

TEST_F(RemotePaths, TheServersDefaultFoldersDecideOnceKnown) {
    core_test_access::disk_url(*core) = "https://h";
    add_special(special_downloads, "Downloads");
    add_special(special_photostream, "Camera");
    // Before the server has answered, the local table classifies.
    EXPECT_EQ(core->classify_special_path(util::path("Downloads/f")).first, special_downloads);
    EXPECT_EQ(core->remote_path(util::path("Downloads/f"), true), "https://h/downloads/f");

    // This entry does not classify, yet its presence is enough to switch the local table off, so
    // "Downloads/f" becomes an ordinary path.
    add_default(special_downloads, "Downloads", false);
    add_default(special_photostream, "Photostream", true);
    EXPECT_EQ(core->classify_special_path(util::path("Downloads/f")),
              std::make_pair(special_none, std::string("Downloads/f")));
    EXPECT_EQ(core->remote_path(util::path("Downloads/f"), true), "https://h/disk/Downloads/f");
    // The local table is not consulted while the server's has entries.
    EXPECT_EQ(core->classify_special_path(util::path("Camera/p.jpg")).first, special_none);
    // The folder's name now comes from the server's table, from an entry that does classify.
    EXPECT_EQ(core->classify_special_path(util::path("Photostream/p.jpg")),
              std::make_pair(special_photostream, std::string("p.jpg")));
}

// A folder's url is looked up in the local table first and then in the server's: screenshots are
// in both and give "Shots", downloads are only in the server's. An entry found there is reported
// as safe, and an unknown kind gives an empty url and false.
TEST_F(RemotePaths, SpecialFolderUrlsAndTheirPlaceInTheIndex) {
    add("Local", true, "Remote");
    add_special(special_photostream, "", 2); // an empty url does not count
    add_special(special_photostream, "Remote/Camera", 2);
    add_special(special_screenshots, "Shots", 0);
    add_default(special_downloads, "Remote/Down", false);
    add_default(special_screenshots, "Default shots", false);
    struct row {
        int kind;
        const char* url;
        bool safe;
        const char* index_path;
    };
    const row rows[] = {
        {special_photostream, "Remote/Camera", true, "Local/Camera"},
        {special_screenshots, "Shots", false, "Shots"},
        {special_downloads, "Remote/Down", true, "Local/Down"},
        {7, "", false, ""},
    };
    for (const auto& r : rows) {
        // Starts as the opposite of what is expected, so the check fails if the call leaves the
        // flag unwritten.
        bool safe = !r.safe;
        EXPECT_EQ(core->special_folder_url(r.kind, &safe), r.url) << r.kind;
        EXPECT_EQ(safe, r.safe) << r.kind;
        // The flag is optional: without it the same url is returned.
        EXPECT_EQ(core->special_folder_url(r.kind), r.url) << r.kind;
        safe = !r.safe;
        // Goes from the url's remote names back to the index's: "Remote/Camera" becomes
        // "Local/Camera", where "Camera" is not in the index and keeps its name.
        EXPECT_EQ(core->index_path_of(r.kind, &safe).string(), r.index_path) << r.kind;
        EXPECT_EQ(safe, r.safe) << r.kind;
    }
    // "Local" is not a remote name here and stays; the trailing slash is dropped.
    EXPECT_EQ(core->match_path_in_index("Local/x/").string(), "Local/x");
    EXPECT_EQ(core->match_path_in_index("Remote/x/y").string(), "Local/x/y");
    // Once a component is not found, those after it are no longer translated, even if the root
    // knows the name.
    EXPECT_EQ(core->match_path_in_index("none/Remote").string(), "none/Remote");
    // An empty component matches nothing: what follows keeps its names.
    EXPECT_EQ(core->match_path_in_index("/Remote/x").string(), "Remote/x");
    // The first component is translated. The empty one is dropped from the result but ends the
    // matching, so the second "Remote" stays.
    EXPECT_EQ(core->match_path_in_index("Remote//Remote").string(), "Local/Remote");
}

} // namespace
} // namespace velbox::core::detail::test
