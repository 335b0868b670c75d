// Seeded random changes on both sides of a folder synced through the core,
// with restarts between them: after each round both trees equal what the
// changes made of them, and the state the next start reads holds what the
// index held. VELBOX_RANDOM_SEED and VELBOX_RANDOM_ROUNDS replay or
// lengthen a run.
#include "tests/core/core/facade/end_to_end_fixture.h"

#include "core/core/index/trinity_state.h"
#include "core/util/hashes.h"

#include <cstdlib>
#include <random>

namespace velbox::core::detail::test {
namespace {

// Every change is made twice, once with plain file operations on one side and once in model_, so
// model_ says what the synced trees must hold without asking the core. A new kind of change has to
// keep the two in step, or the comparison in the test fails for a reason that has nothing to do
// with syncing.
class RandomSync : public end_to_end_fixture {
protected:
    using tree = std::map<std::string, std::string>;

    // Every random choice draws from this one generator, so one more or one fewer draw anywhere
    // changes everything that follows for a given seed. The standard leaves the results of
    // uniform_int_distribution to the library, so a seed replays a run only with the same one.
    std::mt19937 random_;
    // Keys are paths relative to the root, joined with "/" and without a leading one. The value is
    // a file's bytes, or "/" for a folder; content() ends in a newline, so no file can be mistaken
    // for a folder.
    tree model_; // what both sides must hold after the round
    std::vector<std::string> done_;

    // Gives 0 to n - 1, so n must be at least 1; callers check for empty lists first.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    std::string side_path(bool local, const std::string& rel) {
        return local ? at(rel) : disk(rel);
    }
    // The result follows the map's sorted order, so the same model and the same draw give the same
    // path in a replay.
    std::vector<std::string> entries(bool dirs) const {
        std::vector<std::string> out;
        for (const auto& [p, c] : model_)
            if ((c == "/") == dirs)
                out.push_back(p);
        return out;
    }
    // A folder to put something in: the root or a folder of the model.
    std::string some_folder() {
        auto dirs = entries(true);
        // With two folders pick(3) gives 0 for the root, 1 for dirs[0] and 2 for dirs[1], so this
        // works with no folders too.
        const int k = pick(static_cast<int>(dirs.size()) + 1);
        return k == 0 ? std::string() : dirs[k - 1];
    }
    static std::string join(const std::string& dir, const std::string& name) {
        return dir.empty() ? name : dir + "/" + name;
    }
    bool taken(const std::string& p) const { return model_.count(p) != 0; }
    // The temporary stream closes at the end of the statement, so the bytes are handed over before
    // a caller renames the file. Binary mode keeps newlines as they are in the model.
    void write(bool local, const std::string& rel, const std::string& bytes) {
        std::ofstream(side_path(local, rel), std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string content() {
        static const char* words[] = {"alpha", "beta", "gamma", "delta", "omega"};
        // The leading number makes two contents differ almost surely, so an overwrite is a real
        // change. The loop then adds 1 to 40 words.
        std::string s = std::to_string(random_()) + " ";
        for (int i = pick(40); i >= 0; --i)
            s += words[pick(5)];
        return s + "\n";
    }
    // Moves a model entry and everything below it.
    void move_in_model(const std::string& from, const std::string& to) {
        // Moved entries wait in a map of their own, since a new key put into model_ during the
        // loop could sort ahead of the iterator and be visited again.
        tree moved;
        for (auto it = model_.begin(); it != model_.end();) {
            // The slash in the prefix keeps siblings apart: moving "d1" takes "d1/in.txt" but not
            // "d1.swap". With "r3" as the target, "d1/in.txt" loses its first two characters and
            // becomes "r3/in.txt".
            if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = model_.erase(it);
            } else {
                ++it;
            }
        }
        // insert() leaves existing keys alone, so the target must be free beforehand; callers
        // check taken() or move the old entry away first.
        model_.insert(moved.begin(), moved.end());
    }
    void erase_in_model(const std::string& p) {
        for (auto it = model_.begin(); it != model_.end();)
            it = it->first == p || it->first.rfind(p + "/", 0) == 0 ? model_.erase(it) : ++it;
    }

    // One change of one side; false when it found nothing to change.
    bool change(bool local) {
        const std::string side = local ? "local " : "server ";
        const auto files = entries(false);
        const auto dirs = entries(true);
        // Each case returns false before it touches the disk or the model, so the caller can
        // simply try again with a new draw.
        switch (pick(10)) {
        case 0: { // a new file
            const std::string p = join(some_folder(), "f" + std::to_string(pick(6)) + ".txt");
            if (taken(p))
                return false;
            model_[p] = content();
            write(local, p, model_[p]);
            done_.push_back(side + "create " + p);
            return true;
        }
        case 1: { // a new folder, sometimes with a file
            const std::string p = join(some_folder(), "d" + std::to_string(pick(5)));
            if (taken(p))
                return false;
            fs::create_directory(side_path(local, p));
            model_[p] = "/";
            if (pick(2)) {
                model_[p + "/in.txt"] = content();
                write(local, p + "/in.txt", model_[p + "/in.txt"]);
            }
            done_.push_back(side + "mkdir " + p);
            return true;
        }
        case 2: { // overwritten in place
            if (files.empty())
                return false;
            const std::string p = files[pick(static_cast<int>(files.size()))];
            model_[p] = content();
            write(local, p, model_[p]);
            done_.push_back(side + "overwrite " + p);
            return true;
        }
        case 3: { // replaced by rename, as editors save
            // On the server side this counts as nothing to change, and the caller draws again.
            if (files.empty() || !local)
                return false;
            const std::string p = files[pick(static_cast<int>(files.size()))];
            model_[p] = content();
            write(local, p + ".swp", model_[p]);
            // The rename replaces the existing file in one step. The ".swp" name never enters the
            // model, so a leftover copy of it shows up as a difference between the trees.
            fs::rename(side_path(local, p + ".swp"), side_path(local, p));
            done_.push_back(side + "replace " + p);
            return true;
        }
        case 4: { // appended to
            if (files.empty())
                return false;
            const std::string p = files[pick(static_cast<int>(files.size()))];
            const std::string more = content();
            std::ofstream(side_path(local, p), std::ios::binary | std::ios::app) << more;
            model_[p] += more;
            done_.push_back(side + "append " + p);
            return true;
        }
        case 5: { // a file deleted
            if (files.empty())
                return false;
            const std::string p = files[pick(static_cast<int>(files.size()))];
            fs::remove(side_path(local, p));
            model_.erase(p);
            done_.push_back(side + "delete " + p);
            return true;
        }
        case 6: { // a file renamed or moved
            if (files.empty())
                return false;
            const std::string p = files[pick(static_cast<int>(files.size()))];
            const std::string q = join(some_folder(), "m" + std::to_string(pick(6)) + ".txt");
            // This also stops a file from being moved onto itself, as its own name is taken.
            if (taken(q))
                return false;
            fs::rename(side_path(local, p), side_path(local, q));
            move_in_model(p, q);
            done_.push_back(side + "move " + p + " to " + q);
            return true;
        }
        case 7: { // a folder deleted
            if (dirs.empty())
                return false;
            const std::string p = dirs[pick(static_cast<int>(dirs.size()))];
            fs::remove_all(side_path(local, p));
            erase_in_model(p);
            done_.push_back(side + "rmdir " + p);
            return true;
        }
        case 8: { // a folder renamed or moved, not into itself
            if (dirs.empty())
                return false;
            const std::string p = dirs[pick(static_cast<int>(dirs.size()))];
            const std::string to = some_folder();
            // With p "d1", both "d1" and "d1/d3" are refused as targets, since a folder cannot be
            // renamed to a place below itself.
            if (to == p || to.rfind(p + "/", 0) == 0)
                return false;
            const std::string q = join(to, "r" + std::to_string(pick(5)));
            if (taken(q))
                return false;
            fs::rename(side_path(local, p), side_path(local, q));
            move_in_model(p, q);
            done_.push_back(side + "move folder " + p + " to " + q);
            return true;
        }
        case 9: { // two folders swap names
            if (dirs.size() < 2)
                return false;
            const std::string a = dirs[pick(static_cast<int>(dirs.size()))];
            const std::string b = dirs[pick(static_cast<int>(dirs.size()))];
            // Both draws may give the same folder, and a folder cannot trade places with one that
            // contains it.
            if (a == b || a.rfind(b + "/", 0) == 0 || b.rfind(a + "/", 0) == 0)
                return false;
            // No other change makes a name ending in ".swap", so the name is free. Disk and model
            // go through the same three moves in the same order, each one freeing the name that
            // the next needs: with a "d1" and b "d2", "d1/in.txt" becomes "d1.swap/in.txt" and
            // then "d2/in.txt".
            const std::string t = a + ".swap";
            fs::rename(side_path(local, a), side_path(local, t));
            fs::rename(side_path(local, b), side_path(local, a));
            fs::rename(side_path(local, t), side_path(local, b));
            move_in_model(a, t);
            move_in_model(b, a);
            move_in_model(t, b);
            done_.push_back(side + "swap " + a + " and " + b);
            return true;
        }
        }
        return false;
    }

    // The state that a start reads now, against the index the core holds.
    ::testing::AssertionResult state_holds_the_index() {
        // Written at once, and compared at a moment when the index holds no
        // change that a write has not taken yet.
        bool quiet = false;
        // At most 600 tries with 10 ms of sleep each, so about six seconds of real time before
        // giving up, while the test clock moves up to ten minutes.
        for (int i = 0; i < 600 && !quiet; ++i) {
            quiet = locked([](core_impl& c) {
                if (!access::index_installed(c) || access::state_writing(c))
                    return false;
                if (!access::index(c).is_changed())
                    return true;
                // Starting a write does not count as quiet; a later pass must find no write
                // running and the index unchanged.
                access::write_state(c, true);
                return false;
            });
            if (!quiet) {
                // Both the clock step and the sleep happen outside locked(), so other threads can
                // get on with their work between tries.
                clock.advance(seconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!quiet)
            return ::testing::AssertionFailure() << "the state write does not end";
        return locked([&](core_impl& c) -> ::testing::AssertionResult {
            std::ostringstream log;
            auto back = std::make_shared<trinity>(log);
            {
                // The inner block destroys the sink before the loaded index is serialized below.
                trinity_sink sink(back, trinity_format::current);
                const std::string bytes = velbox::test::read_file(at(".sync/~state2"));
                sink.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            const auto saved = serialize_image(*back);
            const auto live = serialize_image(access::index(c));
            if (saved == live)
                return ::testing::AssertionSuccess();
            // Each saved item's record, for the message.
            auto records = [](trinity& t) {
                std::map<std::string, std::string> out;
                // The items form a ring that leads back to the root, so the walk ends there and
                // the root itself gets no record.
                for (auto* n = t.root()->next; n != t.root(); n = n->next) {
                    std::vector<char> b;
                    util::byte_output_vector<std::vector<char>> o(b);
                    write_item_record(o, util::path(trinity::full_path(n)), n->value,
                                      trinity_format::current);
                    if (!b.empty())
                        out[trinity::full_path(n)] = util::detail::digest_to_hex(
                            reinterpret_cast<const unsigned char*>(b.data()), b.size());
                }
                return out;
            };
            const auto a = records(*back), b = records(access::index(c));
            std::string out;
            // A path whose record differs is listed twice, as saved and as held; a path missing on
            // one side is listed once.
            for (const auto& [p, r] : a)
                if (!b.count(p) || b.at(p) != r)
                    out += "  saved " + p + " " + r + "\n";
            for (const auto& [p, r] : b)
                if (!a.count(p) || a.at(p) != r)
                    out += "  held  " + p + " " + r + "\n";
            return ::testing::AssertionFailure() << "the state differs from the index:\n" << out;
        });
    }

    std::string story() const {
        std::string out;
        for (const auto& d : done_)
            out += "  " + d + "\n";
        return out;
    }
};

TEST_F(RandomSync, ChangesOnBothSidesWithRestartsEndAsMade) {
    const char* seed_text = std::getenv("VELBOX_RANDOM_SEED");
    const char* rounds_text = std::getenv("VELBOX_RANDOM_ROUNDS");
    // Without the variable the seed is fixed, so ordinary runs draw the same sequence. Text that
    // is not a number makes stoul throw, which fails the test.
    const unsigned seed = seed_text ? static_cast<unsigned>(std::stoul(seed_text)) : 20261229u;
    const int rounds = rounds_text ? std::stoi(rounds_text) : 24;
    random_.seed(seed);
    std::cerr << "seed " << seed << ", " << rounds << " rounds\n";
    start_from_empty_state();
    ASSERT_TRUE(settle());
    for (int round = 0; round < rounds; ++round) {
        // One side a round, so that the result is what the changes made.
        const bool local = pick(2);
        // n starts at 1 to 3 and drops only when change() returns true, so failed draws are
        // repeated. Nothing settles between the changes of a round, so the core may meet them
        // together or one by one.
        for (int n = 1 + pick(3); n > 0;)
            n -= change(local);
        ASSERT_TRUE(settle()) << "seed " << seed << ", round " << round << "\n" << story();
        EXPECT_EQ(tree_of(root_.path()), model_) << "seed " << seed << "\n" << story();
        // Checked before a possible restart, so the next start reads a state already compared with
        // the index.
        ASSERT_TRUE(state_holds_the_index()) << "seed " << seed << "\n" << story();
        // About one round in three ends with a restart, and model_ carries on across it unchanged.
        if (pick(3) == 0) {
            done_.push_back("restart");
            restart();
        }
    }
}

} // namespace
} // namespace velbox::core::detail::test
