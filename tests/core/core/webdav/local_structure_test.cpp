// Local moves, new directories, deletes and conflict renames on a real disk
// through the core: the disk afterwards, the log line, the index, and each
// refusal with its retries on the task clock. Nothing standing at a target
// is ever replaced, and links are removed as links.
#include "tests/core/core/webdav/webdav_fixture.h"

#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velbox::core::detail::test {
namespace {

// A scratch directory in /dev/shm, another file system than the sync root's.
class shm_dir {
public:
    // mkdtemp writes the generated name into its argument, so the template has to be a writable
    // array and not a pointer to a literal. If it fails, path_ stays empty, and the test that uses
    // this class checks for that before anything else.
    shm_dir() {
        char templ[] = "/dev/shm/velbox-move-XXXXXX";
        if (::mkdtemp(templ))
            path_ = templ;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // empty check skips removal when no directory was made.
    ~shm_dir() {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class LocalStructure : public webdav_fixture {
protected:
    // Truncates a file that is already there and makes no parent directories, so a test must
    // create those first. The stream is a temporary: it closes at the end of the statement, and
    // the text is on disk before the next step runs.
    void write(const std::string& rel, const std::string& text) {
        std::ofstream(at(rel), std::ios::binary) << text;
    }
    std::string read(const std::string& rel) { return velbox::test::read_file(at(rel)); }
    // The item as the index holds it locally (file or directory).
    void put_local(const std::string& p, bool directory) {
        locked([&](core_impl&) {
            // A local file's text is its own path, while the remote file at line's end holds
            // "other", so for files the two sides disagree. A directory's number comes from the
            // path length: "Photos" gives 106.
            const local_item l = directory ? local_dir(100 + p.size()) : local_file(100, p);
            const remote_item r =
                directory ? remote_dir("r-" + p) : remote_file("r-" + p, "other", "");
            put(p, with(&l, &r));
            return 0;
        });
    }
    // A local item whose remote side is gone since both agreed: the index
    // wants it deleted locally.
    void put_deleted_remotely(const std::string& p, bool directory) {
        locked([&](core_impl&) {
            const local_item l = directory ? local_dir(200 + p.size()) : local_file(200, p);
            const remote_item r = directory ? remote_dir("g-" + p) : remote_file("g-" + p, p, "");
            // The agreed state is computed from a matching pair, since both files hold the path as
            // their text. The item is then built from that state alone, with neither a local nor a
            // remote side passed in.
            const stable_item st = stable_from_local_remote(l, r);
            trinity_item it = with(nullptr, nullptr, &st);
            it.local.make_redundant();
            put(p, it);
            return 0;
        });
    }
    // Queues a task of type T whose start callback calls the given member on the core. The key is
    // made from T's tag and key_text, and the extra arguments follow the path into T's
    // constructor. The key comes back as a string, so a test can follow the task after the lock is
    // released.
    template <class T, class F, class... Extra>
    std::string queue(const std::string& key_text, F start, const util::path& p, Extra... extra) {
        return locked([&](core_impl&) {
            // The callback is stored in a task that the core's own engine holds. A strong pointer
            // there would keep the core alive through its own queue; with a weak one, a callback
            // that runs after the core is gone does nothing.
            boost::weak_ptr<core_impl> weak = core;
            return std::string(engine().queue_task(std::make_shared<T>(
                [weak, start](const std::string& key) {
                    if (auto c = weak.lock())
                        start(static_cast<webdav_side&>(*c), key);
                },
                make_task_key(T::tag, key_text), p, extra...)));
        });
    }
    // Takes the destination first, as local_move_start does, but the key text puts the source
    // first: move("b.txt", "a.txt") is keyed by "a.txt", a line break and "b.txt". It does not use
    // queue() because the task takes two paths.
    std::string move(const std::string& d, const std::string& s) {
        return locked([&](core_impl&) {
            boost::weak_ptr<core_impl> weak = core;
            return std::string(engine().queue_task(std::make_shared<local_move_task>(
                [weak, d, s](const std::string& key) {
                    if (auto c = weak.lock())
                        static_cast<webdav_side&>(*c).local_move_start(util::path(d), util::path(s),
                                                                       key);
                },
                make_task_key(tag_of(task_type::local_move_task), s + "\n" + d), util::path(d),
                util::path(s), 0)));
        });
    }
    std::string mkdir(const std::string& p) {
        return queue<local_mkdir_task>(
            p, [p](webdav_side& c, const std::string& k) { c.local_mkdir_start(util::path(p), k); },
            util::path(p));
    }
    // The last argument is spelled as a std::uint32_t because queue() deduces the type of its
    // extra arguments from what it is given.
    std::string remove(const std::string& p) {
        return queue<local_delete_task>(
            p,
            [p](webdav_side& c, const std::string& k) { c.local_delete_start(util::path(p), k); },
            util::path(p), std::uint32_t(0));
    }
    // Queues a resolve_task but starts it directly with the conflict rename, so the tests below
    // exercise that step alone.
    std::string rename(const std::string& p) {
        return queue<resolve_task>(
            p,
            [p](webdav_side& c, const std::string& k) {
                c.conflict_rename_start(util::path(p), k);
            },
            util::path(p));
    }
    // False both when the index has no node for the path and when the node is there without a
    // local side. The end() check must come first, as end() has no value to read.
    bool has_local(const std::string& p) {
        return locked([&](core_impl&) {
            trinity::node* n = index().find(util::path(p));
            return n != index().end() && n->value.has_local();
        });
    }
    // Runs the two further attempts of a refused step; then the item error.
    void exhaust_retries(const std::string& key) {
        // The first attempt has already failed when this is called, so two more make three. Each
        // pass waits until the task is parked for 5 seconds before it moves the clock; advancing
        // earlier could come before the wait was set, and the retry would then not fall due. A
        // failed ASSERT leaves only this helper, not the calling test.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(eventually_parked(key, 5));
            clock.advance(seconds(5));
        }
        EXPECT_TRUE(eventually_gone(key));
    }
    static bool is_root() { return ::geteuid() == 0; }
};

TEST_F(LocalStructure, AMoveRenamesTheFileAndMovesItsIndexNode) {
    write("a.txt", "content");
    put_local("a.txt", false);
    const std::string key = move("b.txt", "a.txt");
    // The log line shows that the move was done, and the wait for the task's end comes before the
    // disk and the index are compared, so neither is read halfway through.
    ASSERT_TRUE(wait_line("\"a.txt\" moved to \"b.txt\""));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_FALSE(fs::exists(at("a.txt")));
    EXPECT_EQ(read("b.txt"), "content");
    EXPECT_FALSE(has_local("a.txt"));
    EXPECT_TRUE(has_local("b.txt"));
}

TEST_F(LocalStructure, AMoveNeverReplacesAnItemAtItsDestinationAndGivesUpAtTheThirdFailure) {
    write("mine.txt", "mine");
    write("taken.txt", "theirs");
    put_local("mine.txt", false);
    const std::string key = move("taken.txt", "mine.txt");
    ASSERT_TRUE(velbox::test::eventually(
        [&] { return has_line_containing("\"mine.txt\" move to \"taken.txt\" error \a"); }));
    exhaust_retries(key);
    // The count of 3 is the first attempt plus the two that exhaust_retries lets run. Both files
    // must still hold their own text after all of them.
    EXPECT_TRUE(reported("mine.txt", 3));
    EXPECT_EQ(read("taken.txt"), "theirs");
    EXPECT_EQ(read("mine.txt"), "mine");
}

TEST_F(LocalStructure, AMoveAcrossFileSystemsCopiesAndRemovesTheSource) {
    shm_dir shm;
    struct stat a {
    }, b{};
    // The test means something only if the two directories lie on different devices, because
    // within one device a plain rename would do. The empty path is checked first, so stat is never
    // called on a directory that could not be made.
    if (shm.path().empty() || ::stat(shm.path().c_str(), &a) != 0 ||
        ::stat(root_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is not a file system of its own here";
    // The link gives the other file system a path below the sync root. "shm/far.txt" is thus a
    // normal destination for the task, while the data has to cross devices.
    fs::create_directory_symlink(shm.path(), at("shm"));
    write("far.txt", "far away");
    put_local("far.txt", false);
    const std::string key = move("shm/far.txt", "far.txt");
    ASSERT_TRUE(wait_line("\"far.txt\" moved to \"shm/far.txt\""));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_FALSE(fs::exists(at("far.txt")));
    // Reads through the real directory rather than the link, which proves that the content arrived
    // on the other file system.
    EXPECT_EQ(velbox::test::read_file(shm.path() + "/far.txt"), "far away");
}

TEST_F(LocalStructure, ADirectoryIsCreatedOrFoundAndEntersTheIndex) {
    // "there" exists before its task runs and "new" does not. Both must end with the same log line
    // and a local directory in the index, so an existing directory counts as success.
    fs::create_directory(at("there"));
    for (const std::string p : {"new", "there"}) {
        SCOPED_TRACE(p);
        const std::string key = mkdir(p);
        ASSERT_TRUE(wait_line("\"" + p + "\" directory created"));
        EXPECT_TRUE(eventually_gone(key));
        EXPECT_TRUE(fs::is_directory(at(p)));
        locked([&](core_impl&) {
            trinity::node* n = index().find(util::path(p));
            EXPECT_TRUE(n != index().end() && n->value.local_view() &&
                        n->value.local_view()->status.kind_value() == 2);
            return 0;
        });
    }
}

TEST_F(LocalStructure, AFileWhereTheDirectoryShouldBeIsKeptAndReported) {
    write("plain", "a file");
    const std::string key = mkdir("plain");
    ASSERT_TRUE(velbox::test::eventually(
        [&] { return has_line_containing("\"plain\" directory creation error \a"); }));
    exhaust_retries(key);
    EXPECT_TRUE(reported("plain", 3));
    // The refusal must leave the file as it was: a name taken by a file is not cleared to make
    // room for the directory.
    EXPECT_EQ(read("plain"), "a file");
}

TEST_F(LocalStructure, ADeleteRemovesFilesAndTreesAndALinkOnlyAsTheLink) {
    // This directory lies outside the sync root and is the target of "link". If the delete
    // followed the link, keep.txt would be lost, which the last check of the test would show.
    velbox::test::scratch_root outside;
    std::ofstream(outside.path() + "/keep.txt") << "keep";
    fs::create_directory_symlink(outside.path(), at("link"));
    fs::create_symlink(outside.path() + "/none", at("dangling"));
    write("f.txt", "x");
    fs::create_directories(at("tree/a/b"));
    write("tree/a/b/c.txt", "c");
    for (const std::string p : {"f.txt", "tree", "link", "dangling"}) {
        SCOPED_TRACE(p);
        // Only "tree" is entered as a directory. The two links are entered as files, although
        // "link" leads to a directory.
        put_deleted_remotely(p, p == "tree");
        const std::string key = remove(p);
        ASSERT_TRUE(wait_line("\"" + p + "\" deleted"));
        EXPECT_TRUE(eventually_gone(key));
        // symlink_status looks at the link itself. A plain exists() follows links and would report
        // "dangling" as absent even if it had never been removed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(at(p))));
        EXPECT_FALSE(has_local(p));
    }
    EXPECT_EQ(velbox::test::read_file(outside.path() + "/keep.txt"), "keep");
}

// A folder the server dropped, which a local move took away from here
// before the index followed it: what the index still holds below it is no
// content of this place. The delete runs; the folder is not made again.
TEST_F(LocalStructure, AFolderThatLeftTheDiskIsDeletedWhateverTheIndexHoldsBelowIt) {
    put_deleted_remotely("moved", true);
    // The child has a local side only, which looks like a new file waiting for upload. Neither it
    // nor the folder is created on disk, so the delete has to succeed with nothing there to
    // remove.
    locked([&](core_impl&) {
        const local_item l = local_file(300, "made in the folder");
        put("moved/new.txt", with(&l, nullptr));
        return 0;
    });
    const std::string key = remove("moved");
    ASSERT_TRUE(wait_line("\"moved\" deleted"));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_FALSE(has_local("moved"));
    EXPECT_TRUE(requests_of("MKCOL").empty());
}

// A folder the server moved away, whose file was listed here again (the
// folder had been moved here before) and not yet decided: the file holds
// what was synced, so it is no content of this place to keep. The delete
// takes both; the folder is not made again on the server.
TEST_F(LocalStructure, AFolderWhoseFilesHoldWhatWasSyncedIsDeletedWithThem) {
    put_deleted_remotely("away", true);
    fs::create_directories(at("away"));
    write("away/same.txt", "synced before");
    locked([&](core_impl&) {
        const local_item l = local_file(300, "synced before");
        const remote_item r = remote_file("g-same", "synced before", "");
        // Local item and agreed state are built from the same text, so the file shows no local
        // change since the sync. The missing remote side alone must not turn it into an upload,
        // hence no MKCOL and no PUT below.
        const stable_item st = stable_from_local_remote(l, r);
        put("away/same.txt", with(&l, nullptr, &st));
        return 0;
    });
    const std::string key = remove("away");
    ASSERT_TRUE(wait_line("\"away\" deleted"));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_FALSE(fs::exists(at("away")));
    EXPECT_FALSE(has_local("away"));
    EXPECT_TRUE(requests_of("MKCOL").empty());
    EXPECT_TRUE(requests_of("PUT").empty());
}

TEST_F(LocalStructure, ATreeThatResistsGoesToTheBackgroundRemoverAndIsRetried) {
    if (!is_root())
        GTEST_SKIP() << "mounting a file system inside the tree needs root";
    fs::create_directories(at("busy/mnt"));
    write("busy/other.txt", "o");
    if (::mount("tmpfs", at("busy/mnt").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Unmounts on every way out of the test, including a failed ASSERT, so that the mount does not
    // outlive it. On the normal path the explicit umount has already run, and this second call
    // fails without effect.
    struct unmount {
        std::string at;
        ~unmount() { ::umount(at.c_str()); }
    } guard{at("busy/mnt")};
    put_deleted_remotely("busy", true);
    const std::string key = remove("busy");
    // The mount point cannot go: the remover reports it after the rest.
    ASSERT_TRUE(
        velbox::test::eventually([&] { return has_line_containing("\"busy\" delete error \a"); }));
    ASSERT_TRUE(eventually_parked(key, 5));
    // The failed delete still took what it could: the sibling file is gone while the mount point
    // holds its parents in place.
    EXPECT_FALSE(fs::exists(at("busy/other.txt")));
    // The unmount has to come before the clock moves, since advancing the clock is what lets the
    // retry start.
    ASSERT_EQ(::umount(guard.at.c_str()), 0);
    clock.advance(seconds(5));
    ASSERT_TRUE(wait_line("\"busy\" deleted"));
    EXPECT_TRUE(eventually_gone(key));
    EXPECT_FALSE(fs::exists(at("busy")));
}

TEST_F(LocalStructure, AConflictRenameTakesTheNextFreeNumberedName) {
    struct row {
        const char* path;
        bool directory;
        std::vector<std::string> taken; // "@" marks a dangling link
        const char* renamed;
    };
    // Numbering starts at 2 and goes before the extension: with "report (2).txt" taken, the result
    // is "report (3).txt", while the directory simply becomes "Photos (2)". The third row shows
    // that a dangling link occupies a name too, although following it finds nothing.
    const row rows[] = {
        {"report.txt", false, {"report (2).txt"}, "report (3).txt"},
        {"Photos", true, {}, "Photos (2)"},
        {"notes.txt", false, {"@notes (2).txt"}, "notes (3).txt"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        for (const auto& t : r.taken) {
            if (t[0] == '@')
                fs::create_symlink(at("nowhere"), at(t.substr(1)));
            else
                write(t, "taken");
        }
        if (r.directory)
            fs::create_directory(at(r.path));
        else
            write(r.path, "local");
        put_local(r.path, r.directory);
        const std::string key = rename(r.path);
        ASSERT_TRUE(wait_line("\"" + std::string(r.path) + "\" conflict resolved to \"" +
                              r.renamed + "\""));
        EXPECT_TRUE(eventually_gone(key));
        // The index then fetches the remote item to the old name.
        if (r.directory)
            EXPECT_TRUE(fs::is_directory(at(r.renamed)));
        else
            EXPECT_EQ(read(r.renamed), "local");
        // The files that held the lower numbers must keep their text, which shows that the search
        // passed over them. Links are left out because there is nothing to read behind them.
        for (const auto& t : r.taken) {
            if (t[0] != '@')
                EXPECT_EQ(read(t), "taken");
        }
    }
}

TEST_F(LocalStructure, AConflictRenameWithoutALocalSideEndsAtOnce) {
    write("remote-only.txt", "x");
    // The index knows only the remote side, although a file of that name is on disk. The task goes
    // by the index: it ends without a rename, and the file stays where it is.
    locked([&](core_impl&) {
        const remote_item r = remote_file("ro", "x", "");
        put("remote-only.txt", with(nullptr, &r));
        return 0;
    });
    const std::string key = rename("remote-only.txt");
    EXPECT_TRUE(eventually_gone(key));
    // The text stops inside the word, so it matches the success line "conflict resolved to" as
    // well as any other line that goes on differently from there.
    EXPECT_FALSE(has_line_containing("conflict resol"));
    EXPECT_EQ(read("remote-only.txt"), "x");
}

} // namespace
} // namespace velbox::core::detail::test
