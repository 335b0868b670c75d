/*
 * Stores digests in bucket files of one directory and finds them by file id or SHA-256 through an
 * in-memory index. The public class forwards to a shared implementation with its own io_service
 * thread; callers' handlers are posted to the completion service they supplied. Until
 * initialisation has opened the bucket files, and again after stop(), reads and adds answer
 * ECANCELED. An added digest is readable from a pending set until a bucket has stored it and it
 * becomes an index entry. A bucket's live digests are copied into open ones before its file is
 * deleted. One mutex guards this state.
 */
#include "core/core/digest/digest_bank.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/thread/thread.hpp>

#include "core/core/digest/digest_services.h"
#include "core/util/dir_walker.h"
#include "core/util/node_pool.h"
#include "core/util/path.h"
#include "core/util/system_error.h"

namespace velbox::core {

using util::file_status;

namespace {

namespace bmi = boost::multi_index;
using boost::system::error_code;
using ptime = boost::posix_time::ptime;

using util::system_error_code;
// The answer for an unknown key. A bank that is not open answers ECANCELED instead, so a caller
// can tell the two apart.
error_code not_found() {
    return boost::asio::error::make_error_code(boost::asio::error::not_found);
}
class system_clock final : public digest_bank_clock {
public:
    ptime now() override { return boost::posix_time::microsec_clock::universal_time(); }
    std::shared_ptr<void> call_after(boost::asio::io_service& io,
                                     boost::posix_time::time_duration after,
                                     std::function<void()> h) override {
        // Destroying the timer cancels the wait, which then calls nothing.
        auto timer = std::make_shared<boost::asio::deadline_timer>(io);
        timer->expires_from_now(after);
        // The handler holds no reference to the timer, so the returned pointer alone decides how
        // long the wait lives. Capturing the timer here would make dropping that pointer cancel
        // nothing.
        timer->async_wait([h = std::move(h)](const error_code& ec) {
            if (!ec)
                h();
        });
        return timer;
    }
};

constexpr std::uint64_t min_bucket_limit = 102400;
constexpr float entry_load_factor = 2.0f;

// The platform offers no look-up of a file by its id: the answer is always
// the empty status.
file_status status_by_file_id(const util::file_id&) {
    return file_status();
}

struct file_id_hash {
    std::size_t operator()(const util::file_id& id) const { return util::hash_value(id); }
};

// What identifies a stored file version: kind, file id, mtime and size.
struct version_key {
    std::uint32_t kind;
    util::file_id id;
    std::int64_t mtime;
    std::uint64_t size;

    explicit version_key(const file_status& s)
        : kind(s.kind.kind()), id(s.id), mtime(s.mtime), size(s.size) {}
    version_key(std::uint32_t kind, const util::file_id& id, std::int64_t mtime,
                std::uint64_t size)
        : kind(kind), id(id), mtime(mtime), size(size) {}
    bool operator==(const version_key& o) const {
        return kind == o.kind && id == o.id && mtime == o.mtime && size == o.size;
    }
};

// Hashes the same four fields that operator== compares. A field hashed here but left out of the
// comparison would send equal keys to different hash buckets.
std::size_t hash_of(const version_key& k) {
    std::size_t seed = k.kind;
    util::hash_combine_classic(seed, util::hash_value(k.id));
    util::hash_combine_classic(seed, std::hash<std::int64_t>()(k.mtime));
    util::hash_combine_classic(seed, std::hash<std::uint64_t>()(k.size));
    return seed;
}

// An entry keeps of its file status only what tells a stored file version
// apart (kind, file id, mtime, size): the access time and the index's flags
// never count, and without them an entry node is 16 bytes smaller.
struct bank_entry {
    // An empty id marks a digest stored without a file: register_item() takes it without a
    // look-up, and forget_digest() erases such entries alone.
    util::file_id id;
    std::int64_t mtime = 0;
    std::uint64_t size = 0;
    util::sha256 sha256;
    util::md5 md5;
    // This field and state are mutable because they belong to no index key and change through the
    // const iterators of entry_set. The other fields, apart from md5, feed a key and must stay as
    // inserted.
    mutable ptime checked;
    // 0 stands for no bucket, since next_number() starts at 1.
    std::uint32_t bucket = 0;
    std::uint8_t kind = 0;
    // lookup(), contains() and async_read() do not look at this state: a dead entry still answers
    // until it is erased.
    mutable std::uint8_t state = 0; // 1 alive, 2 dead, 0 never probed

    file_status status() const { return file_status(kind, id, size, mtime); }
    version_key version() const { return version_key(kind, id, mtime, size); }
    void set_status(const file_status& s) {
        id = s.id;
        mtime = s.mtime;
        size = s.size;
        // The cast keeps the low 8 bits. A kind above 255 would make version() differ from
        // version_key(s), and a by_key search for that status would miss the entry.
        kind = static_cast<std::uint8_t>(s.kind.kind());
    }

    // Answers from the last result while it is fresh and otherwise looks the file up again. With
    // checked at 10.0 s, a call at 12.9 s returns true without a look-up; at 13.0 s it needs one,
    // as 3000000 microseconds exceed 2999999. State 2 is final: no path turns a dead entry alive
    // again.
    bool check_alive(const ptime& t) const {
        if (state == 2)
            return false;
        if (state == 1 && t - checked <= boost::posix_time::microseconds(2999999))
            return true;
        checked = t;
        if (status_by_file_id(id).kind.is_regular()) {
            state = 1;
            return true;
        }
        state = 2;
        return false;
    }
};

static_assert(sizeof(bank_entry) <= 96, "a bank entry grew past 96 bytes");

// The bucket number is part of the identity, so the same file version and digest may be indexed
// once for each bucket that holds them.
struct entry_key {
    std::uint32_t bucket;
    version_key version;
    util::sha256 sha256;
    bool operator==(const entry_key& o) const {
        return bucket == o.bucket && version == o.version && sha256 == o.sha256;
    }
};
struct entry_key_hash {
    std::size_t operator()(const entry_key& k) const {
        std::size_t seed = hash_of(k.version);
        util::hash_combine_classic(seed, k.bucket);
        util::hash_combine_classic(seed, util::sha256::hash()(k.sha256));
        return seed;
    }
};
struct entry_key_of {
    using result_type = entry_key;
    result_type operator()(const bank_entry& e) const {
        return entry_key{e.bucket, e.version(), e.sha256};
    }
};
struct entry_id_of {
    using result_type = util::file_id;
    result_type operator()(const bank_entry& e) const { return e.id; }
};

struct by_bucket {};
struct by_sha {};
struct by_id {};
struct by_key {};

using entry_set = bmi::multi_index_container<
    bank_entry,
    bmi::indexed_by<
        bmi::ordered_non_unique<bmi::tag<by_bucket>,
                                bmi::member<bank_entry, std::uint32_t, &bank_entry::bucket>>,
        bmi::hashed_non_unique<bmi::tag<by_sha>,
                               bmi::member<bank_entry, util::sha256, &bank_entry::sha256>,
                               util::sha256::hash>,
        bmi::hashed_non_unique<bmi::tag<by_id>, entry_id_of, file_id_hash>,
        bmi::hashed_unique<bmi::tag<by_key>, entry_key_of, entry_key_hash>>,
    // The bank lives as long as the core and holds an entry for every file:
    // its nodes come from the pool of long-lived objects, packed without a
    // heap header and apart from the short-lived digests and buffers of a
    // sync, whose freed memory can then go back to the system.
    util::pool_allocator<bank_entry>>;

// A digest handed in but not yet confirmed by a bucket. The digest pointer must not be null: the
// by_sha index reads its sha256, which must not change while the record is here.
struct pending_digest {
    file_status status;
    digest_ptr digest;
};
struct pending_id_of {
    using result_type = util::file_id;
    result_type operator()(const pending_digest& p) const { return p.status.id; }
};
struct pending_sha_of {
    using result_type = util::sha256;
    result_type operator()(const pending_digest& p) const { return p.digest->sha256; }
};
using pending_set = bmi::multi_index_container<
    pending_digest,
    bmi::indexed_by<bmi::sequenced<>,
                    bmi::hashed_non_unique<bmi::tag<by_id>, pending_id_of, file_id_hash>,
                    bmi::hashed_non_unique<bmi::tag<by_sha>, pending_sha_of, util::sha256::hash>>>;

// Room left in a bucket that accepts adds. A bucket without a slot still serves reads; it is full
// or listed for removal.
struct free_slot {
    std::uint64_t free;
    std::uint32_t bucket;
};
// Ascending order puts the bucket with the least room first, so adds fill nearly full buckets
// before they touch emptier ones.
struct by_free {};
using free_set = bmi::multi_index_container<
    free_slot,
    bmi::indexed_by<bmi::ordered_non_unique<
                        bmi::tag<by_free>, bmi::member<free_slot, std::uint64_t, &free_slot::free>>,
                    bmi::hashed_unique<bmi::tag<by_bucket>,
                                       bmi::member<free_slot, std::uint32_t, &free_slot::bucket>>>>;

using removal_set = bmi::multi_index_container<
    std::uint32_t,
    bmi::indexed_by<bmi::sequenced<>, bmi::ordered_unique<bmi::identity<std::uint32_t>>>>;

} // namespace

// Must be owned by a shared_ptr, as the asynchronous methods call shared_from_this(). A handler
// that holds such a pointer keeps the object alive until the handler is gone.
class digest_bank::implementation : public std::enable_shared_from_this<implementation> {
public:
    // A null clock selects system_clock. The completion service and the log stream are not owned
    // and must outlive the bank. The thread starts in async_initialize(), not here.
    implementation(boost::asio::io_service& completion, std::ostream* log,
                   std::shared_ptr<digest_bank_clock> clock)
        : completion_(completion), log_(log),
          clock_(clock ? std::move(clock) : std::make_shared<system_clock>()) {
        // Two entries a hash bucket on average: the bucket arrays of the
        // three hashed indexes take half the memory, and a look-up walks
        // one more node at most.
        entries_.get<by_sha>().max_load_factor(entry_load_factor);
        entries_.get<by_id>().max_load_factor(entry_load_factor);
        entries_.get<by_key>().max_load_factor(entry_load_factor);
    }
    // stop() must do without shared_from_this(), which would throw here because the last owner is
    // already gone.
    ~implementation() { stop(); }

    void async_initialize(const std::string& directory, handler h);
    hash_pair lookup(const file_status& s) const;
    bool contains(const util::sha256& key) const;
    void async_read(const util::sha256& key, read_handler h);
    void add(const file_status& s, const digest_ptr& d, handler h);
    void add_all(std::vector<digest_bank::add_entry> entries);
    void add_known(const file_status& s, const util::sha256& key, handler h);
    // The steps of a rebuild hold the filter weakly, so dropping it makes on_rebuild_read() and
    // on_rebuild_stored() return early.
    void cancel_current() {
        lock l(mutex_);
        filter_.reset();
    }
    void set_rebuild_filter(std::shared_ptr<keep_filter> f);
    void release(const util::sha256& key);
    void forget_digest(const util::sha256& key);
    void file_gone(const file_status& s);
    // Stays true from rebuild() until cancel_current() or stop(), even when no bucket is left to
    // remove.
    bool is_rebuilding() const {
        lock l(mutex_);
        return filter_ != nullptr;
    }
    // directory_ is set after the last bucket has been opened, so this is false during the scan.
    bool is_open() const {
        lock l(mutex_);
        return !directory_.empty();
    }
    void stop();

private:
    using lock = std::unique_lock<std::mutex>;
    using bucket_ptr = std::shared_ptr<digest_bucket>;

    // Exists from async_initialize() until the last bucket is opened or stop() drops it. Resetting
    // or replacing it is how a scan is cancelled.
    struct scan_state {
        std::string directory;
        std::shared_ptr<util::directory_walker_impl> walker;
        // Keeps the bucket alive during its open, as the open handler refers to it weakly.
        bucket_ptr opening;
        // The front is the name being opened; it leaves once on_bucket_opened() has dealt with it.
        std::deque<std::string> names;
        // Remembers look-ups, so an id recorded in several buckets is looked up once in a scan.
        std::unordered_map<util::file_id, file_status, file_id_hash> looked_up;
    };
    struct add_request {
        file_status status;
        digest_ptr digest;
        handler done;
    };
    // stats is the bucket's own count as last read, live the number of entries believed alive.
    // Items of the file that are not live form the dead share that note_dead_entry() weighs.
    struct bucket_record {
        bucket_ptr bucket;
        bucket_stats stats;
        std::uint64_t live = 0;
        std::string name;
    };
    struct release_check {
        util::sha256 sha256;
        ptime queued;
        // Files added with this digest after release(); on_release_timer() spares their entries.
        std::vector<file_status> kept;
    };
    // The files of one digest on their way from bucket source to others. A status waits in
    // statuses until a bucket accepts it and then counts in in_flight; a failed one goes back into
    // statuses. The handlers share the list, and the one that brings in_flight to 0 decides what
    // comes next.
    struct rebuild_list {
        std::deque<file_status> statuses;
        std::uint32_t source = 0;
        std::uint64_t in_flight = 0;
        std::set<std::uint32_t> targets;
    };
    using list_ptr = std::shared_ptr<rebuild_list>;
    using weak_filter = std::weak_ptr<keep_filter>;

    // The handler runs later from the completion service, not inside this call, so it may call the
    // bank although the poster holds mutex_. An empty handler is skipped.
    void post(const handler& h, const error_code& ec) {
        if (h)
            completion_.post([h, ec] { h(ec); });
    }
    void log(const std::string& line) { write_log_line(log_, "DIGEST " + line); }

    void on_scan_entry(const std::string& name,
                       const std::weak_ptr<util::directory_walker_impl>& walker, const handler& h);
    void open_next_bucket(const handler& h);
    void on_bucket_opened(const error_code& ec, const std::weak_ptr<digest_bucket>& weak,
                          const handler& h);
    void register_item(const file_status& s, const hash_pair& p, std::uint32_t n,
                       bucket_record& record);
    // One above the highest number in use. With buckets 1, 2 and 3, removing 3 makes the next
    // bucket 3 again, so a number kept across an asynchronous call may name another bucket. These
    // numbers live in memory and are not those in the file names.
    std::uint32_t next_number() const {
        return buckets_.empty() ? 1 : buckets_.rbegin()->first + 1;
    }
    std::string free_bucket_path() const;
    // Puts an opened or created bucket into the map under number n.
    bucket_record& enter_bucket(std::uint32_t n, const bucket_ptr& b, const std::string& name) {
        // buckets_ is a map, so the returned reference stays valid while other buckets come and
        // go. totals_ and free_ are left to the caller.
        bucket_record& r = buckets_[n];
        r.bucket = b;
        r.stats = b->stats();
        r.live = 0;
        r.name = name;
        return r;
    }
    // A fifth of what is used: 1000000 used gives a limit of 200000, while 300000 would give 60000
    // and gets the minimum of 102400 instead.
    std::uint64_t new_bucket_limit() const {
        return std::max<std::uint64_t>(totals_.used / 5, min_bucket_limit);
    }
    void create_bucket(handler h);
    void on_bucket_created(const error_code& ec, const bucket_ptr& b, const std::string& name);
    void on_read(const error_code& ec, const digest_ptr& d, const util::sha256& key,
                 const read_handler& h, std::uint32_t n);

    void queue_request(const file_status& s, const digest_ptr& d, handler h);
    void process_add_queue();
    void drop_pending(const file_status& s, const util::sha256& key, bool one);
    void on_added(const error_code& ec, const file_status& s, const hash_pair& p, const handler& h,
                  std::uint32_t n, const bucket_ptr& b);
    void on_add_read(const error_code& ec, const digest_ptr& d, const file_status& s,
                     const util::sha256& key, const handler& h);
    void on_queue_bucket_created(const error_code& ec);
    bool insert_entry(const file_status& s, const hash_pair& p, std::uint32_t n);
    void refresh_bucket(std::uint32_t n, bucket_record& r);
    void set_free(std::uint32_t n, const bucket_record& r);
    void erase_free(std::uint32_t n) { free_.get<by_bucket>().erase(n); }

    void keep_status(const file_status& s, const util::sha256& key);
    ptime now() const { return clock_->now(); }
    void arm_release_timer(boost::posix_time::time_duration after);
    void on_release_timer(std::uint64_t armed);
    void note_dead_entry(std::uint32_t n, bool force);
    void schedule_bucket_removal(bool force);
    void remove_bucket(std::uint32_t n);
    void check_consolidation();
    bool rebuild_store(const digest_ptr& d, const list_ptr& list, const weak_filter& f);
    // A bucket whose removal was abandoned takes records again.
    void return_to_service(std::uint32_t n);
    // Stores the list's statuses into open buckets, and asks for a new bucket
    // for the rest.
    void store_rebuild_list(const digest_ptr& d, const list_ptr& list, const weak_filter& f);
    void on_rebuild_read(const error_code& ec, const digest_ptr& d, const hash_pair& p,
                         const list_ptr& list, const weak_filter& f);
    void on_rebuild_stored(const error_code& ec, const digest_ptr& d, const list_ptr& list,
                           const file_status& s, std::uint32_t target, const weak_filter& f);
    void on_rebuild_bucket_created(const error_code& ec, const digest_ptr& d, const list_ptr& list,
                                   const weak_filter& f);

    boost::asio::io_service& completion_;
    std::ostream* log_;
    std::shared_ptr<digest_bank_clock> clock_;
    // Declared ahead of the timer and the buckets that work on it: members are destroyed in
    // reverse order, so those go before the service does.
    boost::asio::io_service own_;
    // Keeps own_.run() from returning while there is nothing to do; stop() drops it to let the
    // thread end.
    std::unique_ptr<boost::asio::io_service::work> work_;
    std::unique_ptr<boost::thread> thread_;
    // Not recursive. Private methods that touch the state without locking expect the caller to
    // hold it. The on_ handlers and remove_bucket() lock it themselves, so they must be posted or
    // passed as callbacks and not called while it is held.
    mutable std::mutex mutex_;
    std::shared_ptr<scan_state> scan_;
    std::string directory_;
    std::deque<add_request> queue_;
    // Holds the digests of queue_ and also those already accepted by a bucket whose answer is
    // still due, so that they stay readable.
    pending_set pending_;
    std::uint64_t pending_count_ = 0;
    // Not empty while a bucket is being created, which is how create_bucket() runs one creation at
    // a time.
    std::vector<handler> create_waiters_;
    std::shared_ptr<keep_filter> filter_;
    // Buckets to remove, in the order they were listed; the second index refuses duplicates and
    // finds a number. They still serve reads but must have no slot in free_.
    removal_set removal_;
    bool removal_running_ = false;
    std::deque<release_check> checks_;
    // The wait of the release checks, and which arming it is.
    std::shared_ptr<void> release_timer_;
    // A wait that has expired can still deliver its handler after its timer was replaced. The
    // number lets on_release_timer() recognise that handler as outdated.
    std::uint64_t release_armed_ = 0;
    entry_set entries_;
    std::uint64_t entry_count_ = 0;
    std::map<std::uint32_t, bucket_record> buckets_;
    free_set free_;
    bucket_stats totals_;
};

// ---- initialisation ----------------------------------------------------------

void digest_bank::implementation::async_initialize(const std::string& directory, handler h) {
    file_status st;
    error_code ignored;
    util::get_file_status(st, ignored, util::path(directory), true);
    // A path that is no directory answers EINVAL and also stops a bank that is open on another
    // one.
    if (!(st.kind.is_directory() || st.kind.test(util::file_flag_directory))) {
        post(h, system_error_code(EINVAL));
        stop();
        return;
    }
    lock l(mutex_);
    // The bank is open already. The same directory succeeds without a new scan; another one needs
    // stop() first, which locks the mutex itself. The loop checks again because another call may
    // have opened the bank while the mutex was free.
    while (!directory_.empty()) {
        if (boost::filesystem::path(directory_) == boost::filesystem::path(directory)) {
            post(h, {});
            return;
        }
        l.unlock();
        stop();
        l.lock();
    }
    // The work object must exist before the thread starts, or run() could return at once for lack
    // of handlers.
    work_ = std::make_unique<boost::asio::io_service::work>(own_);
    // A second call while the first still scans keeps the running thread: a
    // detached one would outlive the bank it runs for.
    if (!thread_)
        thread_ = std::make_unique<boost::thread>([this] { own_.run(); });
    // A walker that was dropped may still report the entries it had queued,
    // and each report ends the initialisation: answer the caller only once.
    h = [h, done = std::make_shared<std::atomic<bool>>(false)](const error_code& ec) {
        if (!done->exchange(true))
            h(ec);
    };
    // Replacing scan_ drops the walker of an earlier scan, whose reports then fail the check in
    // on_scan_entry().
    scan_ = std::make_shared<scan_state>();
    scan_->directory = directory;
    scan_->walker = std::make_shared<util::directory_walker_impl>(own_);
    // The handler refers to the walker weakly, so that scan_ decides whether the scan goes on.
    std::weak_ptr<util::directory_walker_impl> weak = scan_->walker;
    auto self = shared_from_this();
    scan_->walker->list(directory,
                        [self, weak, h](const boost::filesystem::path& name, const error_code&) {
                            self->on_scan_entry(name.string(), weak, h);
                        });
}

// Collects the names of bucket files and passes over others. An empty name marks the end of the
// listing and starts the opening.
void digest_bank::implementation::on_scan_entry(
    const std::string& name, const std::weak_ptr<util::directory_walker_impl>& weak,
    const handler& h) {
    lock l(mutex_);
    auto walker = weak.lock();
    // The comparison also turns away a walker that still exists but belongs to an earlier scan.
    if (!walker || !scan_ || scan_->walker != walker) {
        post(h, system_error_code(ECANCELED));
        return;
    }
    if (is_bucket_name(name)) {
        scan_->names.push_back(name);
    } else if (name.empty()) {
        scan_->walker.reset();
        open_next_bucket(h);
    }
}

// Opens the buckets one at a time, the answer of one starting the next. When no name is left,
// directory_ is set in the same step that drops scan_, which opens the bank to reads and adds. An
// empty directory succeeds with no bucket, and the first add then creates one.
void digest_bank::implementation::open_next_bucket(const handler& h) {
    if (!scan_) {
        post(h, system_error_code(ECANCELED));
        return;
    }
    if (scan_->names.empty()) {
        directory_ = scan_->directory;
        scan_.reset();
        post(h, {});
        return;
    }
    auto b = std::make_shared<digest_bucket>(own_, log_);
    scan_->opening = b;
    std::weak_ptr<digest_bucket> weak = b;
    auto self = shared_from_this();
    b->async_open((boost::filesystem::path(scan_->directory) / scan_->names.front()).string(),
                  [self, weak, h](const error_code& ec) { self->on_bucket_opened(ec, weak, h); });
}

// A bucket that fails to open is logged and skipped, so one bad file does not keep the bank
// closed.
void digest_bank::implementation::on_bucket_opened(const error_code& ec,
                                                   const std::weak_ptr<digest_bucket>& weak,
                                                   const handler& h) {
    lock l(mutex_);
    auto b = weak.lock();
    if (!b || !scan_ || scan_->names.empty()) {
        post(h, system_error_code(ECANCELED));
        return;
    }
    const std::string name = scan_->names.front();
    if (ec) {
        b->close();
        // Only a file that was read and proved damaged goes; one that could
        // not be read (EIO, EACCES, EMFILE) may still be good and stays.
        if (ec == system_error_code(EINVAL)) {
            error_code ignored;
            boost::filesystem::remove(boost::filesystem::path(scan_->directory) / name, ignored);
        }
        log(quote_path_form(name) + " open" + error_suffix(ec));
    } else {
        const std::uint32_t n = next_number();
        bucket_record& r = enter_bucket(n, b, name);
        b->for_each_item(
            [this, n, &r](const file_status& s, const hash_pair& p) { register_item(s, p, n, r); });
        totals_ += r.stats;
        set_free(n, r);
        check_consolidation();
        log(quote_path_form(name) + " open OK (" + std::to_string(r.stats.items) + " / " +
            std::to_string(r.stats.used) + " / " + std::to_string(r.stats.size_limit) + ")");
    }
    scan_->opening.reset();
    scan_->names.pop_front();
    open_next_bucket(h);
}

// Decides whether an item of a bucket file enters the index. One whose file id is already indexed
// for a different version is left out. What is left out still counts in stats.items but not in
// live, so it weighs as dead in note_dead_entry().
void digest_bank::implementation::register_item(const file_status& s, const hash_pair& p,
                                                std::uint32_t n, bucket_record& record) {
    if (!scan_)
        return;
    // Without a file id there is no file to compare with, and the item is taken as it is.
    if (s.id != util::file_id()) {
        const auto& ids = entries_.get<by_id>();
        auto it = ids.find(s.id);
        if (it != ids.end()) {
            if (!same_file_version(it->status(), s))
                return;
        } else {
            auto seen = scan_->looked_up.find(s.id);
            if (seen == scan_->looked_up.end())
                seen = scan_->looked_up.emplace(s.id, status_by_file_id(s.id)).first;
            // Only a file found as it was recorded is registered; a status
            // the platform cannot look up (the empty one) is no such proof.
            if (!same_file_version(seen->second, s))
                return;
        }
    }
    insert_entry(s, p, n);
    ++record.live;
}

// ---- buckets -----------------------------------------------------------------

std::string digest_bank::implementation::free_bucket_path() const {
    // Takes the lowest free number: with files for 0, 1 and 3 it returns the path for 2. lstat
    // looks at a link itself, so a link whose target is gone still counts as taken.
    for (std::uint32_t n = 0;; ++n) {
        auto p = boost::filesystem::path(directory_) / format_bucket_number(n);
        // Any failure but "it exists" ends the search: a folder that became a
        // file (ENOTDIR) would fail every name alike, and the create that
        // follows reports the real error.
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0)
            return p.string();
    }
}

// One creation serves the callers that ask while it runs. They hold the mutex, so
// on_bucket_created() cannot take the list before the new waiter is in it.
void digest_bank::implementation::create_bucket(handler h) {
    if (create_waiters_.empty()) {
        auto b = std::make_shared<digest_bucket>(own_, log_);
        const std::string path = free_bucket_path();
        const std::string name = boost::filesystem::path(path).filename().string();
        auto self = shared_from_this();
        b->async_create(path, new_bucket_limit(), [self, b, name](const error_code& ec) {
            self->on_bucket_created(ec, b, name);
        });
    }
    create_waiters_.push_back(std::move(h));
}

void digest_bank::implementation::on_bucket_created(const error_code& ec, const bucket_ptr& b,
                                                    const std::string& name) {
    lock l(mutex_);
    error_code result = ec;
    if (ec) {
        log(quote_path_form(name) + " create" + error_suffix(ec));
    } else if (directory_.empty()) {
        // The bank stopped meanwhile; the new file stays for the next start.
        b->close();
        result = system_error_code(ECANCELED);
    } else {
        const std::uint32_t n = next_number();
        bucket_record& r = enter_bucket(n, b, name);
        set_free(n, r);
        check_consolidation();
        log(quote_path_form(name) + " created OK");
    }
    // A moved-from vector has no specified content, hence the clear(). With old waiters left in
    // the list, the next create_bucket() would start no creation.
    auto waiters = std::move(create_waiters_);
    create_waiters_.clear();
    for (const auto& w : waiters)
        post(w, result);
}

// The old slot must go first, because the unique by_bucket index would refuse the new one and keep
// the outdated room. A limit of 102400 with 100000 used gives 2400; with 103000 used it gives 0
// instead of wrapping around.
void digest_bank::implementation::set_free(std::uint32_t n, const bucket_record& r) {
    erase_free(n);
    const std::uint64_t room =
        r.stats.size_limit > r.stats.used ? r.stats.size_limit - r.stats.used : 0;
    free_.insert(free_slot{room, n});
}

// Moves totals_ by the difference: a bucket going from 200 to 260 used raises the total by 60.
// r.stats must be replaced last, since it holds the amount to take out.
void digest_bank::implementation::refresh_bucket(std::uint32_t, bucket_record& r) {
    bucket_stats fresh = r.bucket->stats();
    totals_ += fresh;
    totals_ -= r.stats;
    r.stats = fresh;
}

// The entry counts as alive and just checked, which gives check_alive() about three seconds before
// its next look-up. False means that this version and digest are already indexed for bucket n.
bool digest_bank::implementation::insert_entry(const file_status& s, const hash_pair& p,
                                               std::uint32_t n) {
    bank_entry e;
    e.set_status(s);
    e.sha256 = p.sha256;
    e.md5 = p.md5;
    e.bucket = n;
    e.state = 1;
    e.checked = now();
    bool fresh = entries_.insert(e).second;
    if (fresh)
        ++entry_count_;
    return fresh;
}

// ---- look-ups and reads --------------------------------------------------------

digest_bank::hash_pair digest_bank::implementation::lookup(const file_status& s) const {
    // Stored entries come before pending digests, and a file found in neither gives an empty pair.
    // One id can have entries for several versions of the file, so the id alone does not decide.
    lock l(mutex_);
    auto range = entries_.get<by_id>().equal_range(s.id);
    for (auto it = range.first; it != range.second; ++it)
        if (same_file_version(it->status(), s))
            return hash_pair{it->sha256, it->md5};
    auto pending = pending_.get<by_id>().equal_range(s.id);
    for (auto it = pending.first; it != pending.second; ++it)
        if (same_file_version(it->status, s))
            return hash_pair{it->digest->sha256, it->digest->md5};
    return {};
}

// A pending digest counts as present, since async_read() can hand it out before a bucket has
// stored it.
bool digest_bank::implementation::contains(const util::sha256& key) const {
    lock l(mutex_);
    return entries_.get<by_sha>().count(key) > 0 || pending_.get<by_sha>().count(key) > 0;
}

void digest_bank::implementation::async_read(const util::sha256& key, read_handler h) {
    lock l(mutex_);
    if (scan_ || directory_.empty()) {
        completion_.post([h] { h(system_error_code(ECANCELED), nullptr); });
        return;
    }
    const auto& pending = pending_.get<by_sha>();
    auto p = pending.find(key);
    if (p != pending.end()) {
        digest_ptr d = p->digest;
        completion_.post([h, d] { h({}, d); });
        return;
    }
    const auto& shas = entries_.get<by_sha>();
    // If several buckets hold the digest, the entry that the hash index finds first decides which
    // one is read.
    auto e = shas.find(key);
    if (e != shas.end()) {
        auto b = buckets_.find(e->bucket);
        if (b != buckets_.end() && b->second.bucket) {
            const std::uint32_t n = e->bucket;
            auto self = shared_from_this();
            b->second.bucket->async_read(key,
                                         [self, key, h, n](const error_code& ec, digest_ptr d) {
                                             self->on_read(ec, d, key, h, n);
                                         });
            return;
        }
    }
    completion_.post([h] { h(not_found(), nullptr); });
}

// A failed read drops the entries of this digest in bucket n, so contains() and lookup() stop
// promising what cannot be delivered. Entries for other buckets stay and can serve a later read. A
// cancelled read says nothing about the record and drops nothing.
void digest_bank::implementation::on_read(const error_code& ec, const digest_ptr& d,
                                          const util::sha256& key, const read_handler& h,
                                          std::uint32_t n) {
    lock l(mutex_);
    if (ec) {
        log(short_hex(key) + " read" + error_suffix(ec));
        if (ec != boost::system::errc::operation_canceled) {
            auto& shas = entries_.get<by_sha>();
            auto range = shas.equal_range(key);
            for (auto it = range.first; it != range.second;) {
                if (it->bucket == n) {
                    it = shas.erase(it);
                    --entry_count_;
                } else {
                    ++it;
                }
            }
        }
    } else {
        log(short_hex(key) + " read OK");
    }
    completion_.post([h, ec, d] { h(ec, ec ? nullptr : d); });
}

// ---- adding ------------------------------------------------------------------

void digest_bank::implementation::queue_request(const file_status& s, const digest_ptr& d,
                                                handler h) {
    queue_.push_back(add_request{s, d, std::move(h)});
    pending_.push_back(pending_digest{s, d});
    ++pending_count_;
}

void digest_bank::implementation::add(const file_status& s, const digest_ptr& d, handler h) {
    lock l(mutex_);
    if (scan_ || directory_.empty()) {
        post(h, system_error_code(ECANCELED));
        return;
    }
    // A release check may be waiting for this digest; noting the file keeps the check from writing
    // off its entry.
    keep_status(s, d->sha256);
    queue_request(s, d, std::move(h));
    process_add_queue();
}

void digest_bank::implementation::add_all(std::vector<digest_bank::add_entry> entries) {
    lock l(mutex_);
    if (scan_ || directory_.empty()) {
        for (auto& e : entries)
            post(e.done, system_error_code(ECANCELED));
        return;
    }
    for (auto& e : entries) {
        keep_status(e.status, e.digest->sha256);
        queue_request(e.status, e.digest, std::move(e.done));
    }
    // The requests and their pending digests are in place at once, so reads
    // and lookups see them; the queue worker, which hands every digest to a
    // bucket, takes the whole batch in arrival order on the bank's thread
    // rather than on the caller's (the core strand, which has the next
    // batch's tasks to run meanwhile).
    auto self = shared_from_this();
    own_.post([self] {
        lock l(self->mutex_);
        // stop() may have come between the post and this run.
        if (!self->scan_ && !self->directory_.empty())
            self->process_add_queue();
    });
}

// Records a further file for a digest the bank has, without the caller supplying it. An existing
// entry of the file answers at once. Otherwise it tries a reference in an open bucket, then the
// digest of a queued request, and last a read of the stored digest followed by an ordinary add.
void digest_bank::implementation::add_known(const file_status& s, const util::sha256& key,
                                            handler h) {
    lock l(mutex_);
    if (scan_ || directory_.empty()) {
        post(h, system_error_code(ECANCELED));
        return;
    }
    auto queued = [&]() -> digest_ptr {
        for (const auto& r : queue_)
            if (r.digest->sha256 == key)
                return r.digest;
        return nullptr;
    };
    const auto& shas = entries_.get<by_sha>();
    auto e = shas.find(key);
    if (e == shas.end()) {
        if (auto d = queued()) {
            keep_status(s, key);
            queue_request(s, d, std::move(h));
            process_add_queue();
        } else {
            post(h, not_found());
        }
        return;
    }
    auto ids = entries_.get<by_id>().equal_range(s.id);
    for (auto it = ids.first; it != ids.second; ++it) {
        if (it->sha256 == key) {
            post(h, {});
            return;
        }
    }
    keep_status(s, key);
    // Copied now, because the entry may be erased once the mutex is released and before the
    // handler runs.
    const hash_pair p{e->sha256, e->md5};
    const std::uint32_t home = e->bucket;
    auto self = shared_from_this();
    // on_added() has to wait for the mutex held here, so free_ does not change during the walk.
    // The handler takes h by copy, since a refusing bucket leaves it to be used further down.
    for (const auto& slot : free_.get<by_free>()) {
        auto b = buckets_.find(slot.bucket);
        if (b == buckets_.end() || !b->second.bucket)
            continue;
        bucket_ptr bucket = b->second.bucket;
        const std::uint32_t n = slot.bucket;
        if (bucket->add_item(s, key, [self, s, p, h, n, bucket](const error_code& ec) {
                self->on_added(ec, s, p, h, n, bucket);
            }))
            return;
    }
    if (auto d = queued()) {
        queue_request(s, d, std::move(h));
        process_add_queue();
        return;
    }
    // Reached, for example, when the digest sits in a bucket listed for removal, which has no slot
    // in free_. It is read from there and queued like a new digest.
    auto b = buckets_.find(home);
    if (b == buckets_.end() || !b->second.bucket) {
        post(h, not_found());
        return;
    }
    b->second.bucket->async_read(key, [self, s, key, h](const error_code& ec, digest_ptr d) {
        self->on_add_read(ec, d, s, key, h);
    });
}

void digest_bank::implementation::on_add_read(const error_code& ec, const digest_ptr& d,
                                              const file_status& s, const util::sha256& key,
                                              const handler& h) {
    lock l(mutex_);
    if (ec) {
        post(h, ec);
        log(short_hex(key) + " add read" + error_suffix(ec));
        return;
    }
    // The bank may have stopped during the read, and a request queued now would have no directory
    // to be stored in.
    if (directory_.empty()) {
        post(h, system_error_code(ECANCELED));
        return;
    }
    queue_request(s, d, h);
    process_add_queue();
}

// With one set, a single match goes, so another queued request for the same file and digest keeps
// its own record. Without it, as on_added() calls it, all matches go at once.
void digest_bank::implementation::drop_pending(const file_status& s, const util::sha256& key,
                                               bool one) {
    auto& ids = pending_.get<by_id>();
    auto range = ids.equal_range(s.id);
    for (auto it = range.first; it != range.second;) {
        if (same_file_version(it->status, s) && it->digest->sha256 == key) {
            it = ids.erase(it);
            if (pending_count_ > 0)
                --pending_count_;
            if (one)
                return;
        } else {
            ++it;
        }
    }
}

// Hands queued digests to buckets in arrival order, trying the bucket with the least room first.
// When no bucket has a slot it asks for a new one and goes on from on_queue_bucket_created(). An
// accepted digest is indexed later, by on_added().
void digest_bank::implementation::process_add_queue() {
    auto self = shared_from_this();
    while (!queue_.empty()) {
        auto& by_room = free_.get<by_free>();
        if (by_room.empty()) {
            // Weak, because create_waiters_ is a member: a strong pointer stored there would make
            // the bank own itself.
            std::weak_ptr<implementation> weak = self;
            create_bucket([weak](const error_code& ec) {
                if (auto bank = weak.lock())
                    bank->on_queue_bucket_created(ec);
            });
            return;
        }
        const std::uint32_t n = by_room.begin()->bucket;
        auto b = buckets_.find(n);
        // A slot without a bucket is outdated, and erasing it is what moves the loop on.
        if (b == buckets_.end() || !b->second.bucket) {
            by_room.erase(by_room.begin());
            continue;
        }
        bucket_ptr bucket = b->second.bucket;
        while (!queue_.empty()) {
            add_request& r = queue_.front();
            const util::sha256 key = r.digest->sha256;
            bool answered = false;
            // A request with a file id is answered by an entry of the same version and digest. The
            // walk does not stop there, since another entry of that file, say with an older mtime,
            // is superseded and marked dead. check_alive() is false for one already marked, so it
            // is not counted twice here.
            if (r.status.id != util::file_id()) {
                const ptime t = now();
                auto range = entries_.get<by_id>().equal_range(r.status.id);
                for (auto it = range.first; it != range.second; ++it) {
                    if (same_file_version(it->status(), r.status) && it->sha256 == key) {
                        answered = true;
                    } else if (it->check_alive(t)) {
                        it->state = 2;
                        note_dead_entry(it->bucket, false);
                    }
                }
            } else {
                // A digest without a file needs to be stored once, whichever entry it belongs to.
                answered = entries_.get<by_sha>().count(key) > 0;
            }
            if (answered) {
                // r refers to the front of the queue, so its last use must come before
                // pop_front().
                post(r.done, {});
                drop_pending(r.status, key, true);
                queue_.pop_front();
                continue;
            }
            // Copies, because the handler outlives the queue element.
            const file_status s = r.status;
            const hash_pair p{key, r.digest->md5};
            handler h = r.done;
            if (bucket->add(s, r.digest, [self, s, p, h, n, bucket](const error_code& ec) {
                    self->on_added(ec, s, p, h, n, bucket);
                })) {
                queue_.pop_front();
                continue;
            }
            // The refused request stays at the front for the bucket with the next least room.
            // on_added() gives this bucket a slot again when an earlier add to it completes.
            erase_free(n);
            log(quote_path_form(b->second.name) + " is full");
            break;
        }
    }
}

// Moves the digest from pending to stored under one lock, so no look-up falls between the two. A
// failed add drops the pending record as well.
void digest_bank::implementation::on_added(const error_code& ec, const file_status& s,
                                           const hash_pair& p, const handler& h, std::uint32_t n,
                                           const bucket_ptr& b) {
    lock l(mutex_);
    drop_pending(s, p.sha256, false);
    if (ec) {
        post(h, ec);
        log(short_hex(p.sha256) + " add" + error_suffix(ec));
        return;
    }
    auto it = buckets_.find(n);
    // The number may belong to a newer bucket by now. The handler holds b, so a different pointer
    // proves that the bucket was replaced.
    if (it == buckets_.end() || it->second.bucket != b) {
        post(h, system_error_code(ECANCELED));
        return;
    }
    insert_entry(s, p, n);
    // The stats must be fresh before set_free() works out the room left.
    refresh_bucket(n, it->second);
    ++it->second.live;
    // A bucket listed for removal must not get a slot again, or new digests would go into a file
    // about to be deleted.
    if (removal_.get<1>().count(n) == 0)
        set_free(n, it->second);
    post(h, {});
    log(short_hex(p.sha256) + " add OK");
}

void digest_bank::implementation::on_queue_bucket_created(const error_code& ec) {
    lock l(mutex_);
    if (!ec) {
        process_add_queue();
        return;
    }
    // Without a bucket the queued requests cannot be stored, so they share the error. An add that
    // a bucket has already accepted is still answered by on_added(), which then finds no pending
    // record to drop.
    for (const auto& r : queue_)
        post(r.done, ec);
    queue_.clear();
    pending_.clear();
    pending_count_ = 0;
}

// ---- release checks and dead entries -------------------------------------------

void digest_bank::implementation::keep_status(const file_status& s, const util::sha256& key) {
    // release() reuses a waiting check, so a digest has at most one and the search can end at the
    // first match.
    for (auto& c : checks_) {
        if (c.sha256 != key)
            continue;
        for (const auto& k : c.kept)
            if (same_file_version(k, s))
                return;
        c.kept.push_back(s);
        return;
    }
}

// Starts a check that, after one second, writes off the entries of this digest that are not alive
// and whose file was not added again meanwhile. Repeating the call for a waiting digest forgets
// the files kept so far but leaves the time of the first call.
void digest_bank::implementation::release(const util::sha256& key) {
    lock l(mutex_);
    for (auto& c : checks_) {
        if (c.sha256 == key) {
            c.kept.clear();
            return;
        }
    }
    checks_.push_back(release_check{key, now(), {}});
    // Also while the bank does not run: the wait ends once it runs again.
    if (checks_.size() == 1)
        arm_release_timer(boost::posix_time::microseconds(1000000));
}

void digest_bank::implementation::arm_release_timer(boost::posix_time::time_duration after) {
    const std::uint64_t armed = ++release_armed_;
    // A wait left on the bank's own service while it does not run must not
    // keep the bank alive: the service is the bank's.
    std::weak_ptr<implementation> weak = shared_from_this();
    release_timer_ = clock_->call_after(own_, after, [weak, armed] {
        if (auto self = weak.lock())
            self->on_release_timer(armed);
    });
}

void digest_bank::implementation::on_release_timer(std::uint64_t armed) {
    lock l(mutex_);
    if (!release_timer_ || armed != release_armed_)
        return;
    if (!checks_.empty()) {
        const release_check c = checks_.front();
        const ptime at = now();
        auto range = entries_.get<by_sha>().equal_range(c.sha256);
        for (auto it = range.first; it != range.second; ++it) {
            bool kept = false;
            for (const auto& k : c.kept)
                kept = kept || same_file_version(k, it->status());
            if (!kept && !it->check_alive(at))
                note_dead_entry(it->bucket, false);
        }
        checks_.pop_front();
    }
    if (checks_.empty()) {
        release_timer_.reset();
        return;
    }
    // The next check waits out its own second: one queued 400 ms ago gets 600 ms more, one queued
    // 1.5 s ago runs without delay.
    const auto elapsed = (now() - checks_.front().queued).total_milliseconds();
    arm_release_timer(boost::posix_time::milliseconds(elapsed < 1000 ? 1000 - elapsed : 0));
}

// Counts one entry as dead and lists the bucket for removal when too many are, or at once with
// force. With 100 items, limit 1000 and 1000 used, 100 >= 2 * dead holds up to 50, and the 51st
// dead entry lists the bucket. With 500 used the left side is 200, which 100 items cannot exceed,
// so a bucket at most half full is not listed without force.
void digest_bank::implementation::note_dead_entry(std::uint32_t n, bool force) {
    auto it = buckets_.find(n);
    // Leaving a bucket with nothing used alone also keeps the division below from dividing by
    // zero.
    if (it == buckets_.end() || it->second.stats.used == 0)
        return;
    bucket_record& r = it->second;
    if (r.live > 0)
        --r.live;
    if (!force) {
        const std::uint64_t items = r.stats.items;
        const std::uint64_t dead = items > r.live ? items - r.live : 0;
        if ((items * r.stats.size_limit) / r.stats.used >= 2 * dead)
            return;
    }
    // push_back() reports false for a bucket already listed. Without a rebuild filter the bucket
    // stays listed until set_rebuild_filter() starts the removals.
    if (removal_.push_back(n).second) {
        erase_free(n);
        if (removal_.size() == 1 && filter_)
            schedule_bucket_removal(false);
    }
}

// Entries tied to a file stay. force lists the bucket whatever its dead share, and since the
// record is no longer indexed, a rebuild does not copy it. The bucket number must be read before
// the entry is erased.
void digest_bank::implementation::forget_digest(const util::sha256& key) {
    lock l(mutex_);
    auto& shas = entries_.get<by_sha>();
    auto range = shas.equal_range(key);
    for (auto it = range.first; it != range.second;) {
        if (it->id == util::file_id()) {
            note_dead_entry(it->bucket, true);
            it = shas.erase(it);
            --entry_count_;
        } else {
            ++it;
        }
    }
}

void digest_bank::implementation::file_gone(const file_status& s) {
    lock l(mutex_);
    if (status_by_file_id(s.id).kind.is_regular())
        return;
    auto range = entries_.get<by_id>().equal_range(s.id);
    // The entries are marked, not erased; remove_bucket() erases them when their bucket is
    // rebuilt.
    for (auto it = range.first; it != range.second; ++it) {
        it->state = 2;
        note_dead_entry(it->bucket, false);
    }
}

// ---- removal, consolidation and rebuild ------------------------------------------

void digest_bank::implementation::schedule_bucket_removal(bool force) {
    // A running chain of removals goes on by itself, so an outside request returns here. The steps
    // of the chain pass force to reach the next bucket.
    if (removal_running_ && !force)
        return;
    if (removal_.empty()) {
        removal_running_ = false;
        return;
    }
    const std::uint32_t n = removal_.front();
    auto self = shared_from_this();
    // Posted, not called: remove_bucket() locks the mutex that is held here.
    own_.post([self, n] { self->remove_bucket(n); });
    removal_running_ = true;
}

// Takes the bucket one step towards deletion and is posted again for the next. A step erases dead
// entries up to the first live one, starts copying that one's digest elsewhere and returns. When
// no live entry is left, the file is deleted and the next listed bucket follows.
void digest_bank::implementation::remove_bucket(std::uint32_t n) {
    lock l(mutex_);
    auto b = buckets_.find(n);
    // A step posted before stop() finds no bucket. The call below then finds nothing listed and
    // clears removal_running_.
    if (b == buckets_.end()) {
        removal_.get<1>().erase(n);
        schedule_bucket_removal(true);
        return;
    }
    for (;;) {
        const ptime t = now();
        auto& in_bucket = entries_.get<by_bucket>();
        auto range = in_bucket.equal_range(n);
        // The end of the range is the first entry of a higher bucket number or the end of the
        // index. Erasing entries of bucket n does not invalidate it, so it can stand for no live
        // entry.
        auto live = range.second;
        for (auto it = range.first; it != range.second;) {
            if (it->check_alive(t)) {
                live = it;
                break;
            }
            it = in_bucket.erase(it);
            --entry_count_;
            note_dead_entry(n, false);
        }
        if (live == in_bucket.equal_range(n).second) {
            removal_.get<1>().erase(n);
            bucket_record r = b->second;
            if (r.bucket)
                r.bucket->close();
            totals_ -= r.stats;
            error_code ec;
            boost::filesystem::remove(boost::filesystem::path(directory_) / r.name, ec);
            if (!ec)
                log(quote_path_form(r.name) + " removed OK");
            else
                log(quote_path_form(r.name) + " remove" + error_suffix(ec));
            // The bucket is forgotten even when its file could not be deleted; the next
            // initialisation then finds that file again.
            buckets_.erase(b);
            erase_free(n);
            schedule_bucket_removal(true);
            return;
        }
        const bank_entry x = *live;
        auto list = std::make_shared<rebuild_list>();
        list->source = n;
        // One read serves the live files of this bucket that share the digest. If two of three are
        // alive, the list gets two statuses and the entry of the third is erased.
        auto& shas = entries_.get<by_sha>();
        auto same = shas.equal_range(x.sha256);
        for (auto it = same.first; it != same.second;) {
            if (it->bucket == n && !it->check_alive(t)) {
                it = shas.erase(it);
                --entry_count_;
                continue;
            }
            if (it->bucket == n)
                list->statuses.push_back(it->status());
            ++it;
        }
        // A digest without a file is dropped without a read if the filter declines it; an empty
        // filter function keeps everything. The filter runs with the mutex held, so it must not
        // call the bank.
        if (list->statuses.size() == 1 && list->statuses.front().id == util::file_id() && filter_ &&
            *filter_ && !(*filter_)(x.sha256)) {
            auto& keys = entries_.get<by_key>();
            auto it = keys.find(entry_key{n, x.version(), x.sha256});
            if (it != keys.end()) {
                keys.erase(it);
                --entry_count_;
            }
            note_dead_entry(n, false);
            continue;
        }
        if (!b->second.bucket) {
            removal_.get<1>().erase(n);
            schedule_bucket_removal(true);
            return;
        }
        auto self = shared_from_this();
        // The filter object also marks the current rebuild. When cancel_current(), stop() or a new
        // filter drops it, the weak pointer expires and read or store answers still on their way
        // are ignored.
        weak_filter wf = filter_;
        const hash_pair p{x.sha256, x.md5};
        b->second.bucket->async_read(x.sha256,
                                     [self, p, list, wf](const error_code& ec, digest_ptr d) {
                                         self->on_rebuild_read(ec, d, p, list, wf);
                                     });
        return;
    }
}

// Lists buckets for removal until five remain, smallest limit first. emplace() keeps the first
// number for a limit, so one call lists at most one bucket of a size. With limits 100, 100, 200,
// 300, 400, 500 and 600 it lists the first bucket of 100 and the one of 200.
void digest_bank::implementation::check_consolidation() {
    auto remaining = [&] { return buckets_.size() - removal_.size(); };
    if (remaining() <= 5)
        return;
    std::map<std::uint64_t, std::uint32_t> candidates; // limit -> lowest number
    for (const auto& [n, r] : buckets_) {
        if (removal_.get<1>().count(n))
            continue;
        candidates.emplace(r.stats.size_limit, n);
    }
    for (const auto& [limit, g] : candidates) {
        // The last bucket with a slot is not retired, or the next add would need a new bucket.
        if (free_.size() == 1 && free_.begin()->bucket == g)
            return;
        removal_.push_back(g);
        erase_free(g);
        if (remaining() == 5)
            return;
    }
}

// Buckets listed while no filter was set wait for this call, which starts their removal.
void digest_bank::implementation::set_rebuild_filter(std::shared_ptr<keep_filter> f) {
    lock l(mutex_);
    filter_ = std::move(f);
    check_consolidation();
    schedule_bucket_removal(false);
}

// Offers the front status, which must exist, to the open buckets, least room first, and leaves it
// for the caller to pop. False means that none took it. The source cannot be chosen, because a
// bucket listed for removal has no slot in free_.
bool digest_bank::implementation::rebuild_store(const digest_ptr& d, const list_ptr& list,
                                                const weak_filter& f) {
    auto self = shared_from_this();
    auto& by_room = free_.get<by_free>();
    while (!by_room.empty()) {
        const std::uint32_t n = by_room.begin()->bucket;
        auto b = buckets_.find(n);
        if (b == buckets_.end() || !b->second.bucket) {
            by_room.erase(by_room.begin());
            continue;
        }
        const file_status s = list->statuses.front();
        if (!b->second.bucket->add(s, d, [self, d, list, s, n, f](const error_code& ec) {
                self->on_rebuild_stored(ec, d, list, s, n, f);
            })) {
            by_room.erase(by_room.begin());
            continue;
        }
        list->targets.insert(n);
        return true;
    }
    return false;
}

void digest_bank::implementation::on_rebuild_read(const error_code& ec, const digest_ptr& d,
                                                  const hash_pair& p, const list_ptr& list,
                                                  const weak_filter& f) {
    lock l(mutex_);
    auto filter = f.lock();
    if (!filter)
        return;
    auto self = shared_from_this();
    // Erasing the entries lets the next step get past a digest that cannot be read. If they
    // stayed, remove_bucket() would pick the same digest again.
    if (ec) {
        auto& keys = entries_.get<by_key>();
        for (const auto& s : list->statuses) {
            auto it = keys.find(entry_key{list->source, version_key(s), p.sha256});
            if (it != keys.end()) {
                keys.erase(it);
                --entry_count_;
            }
        }
        const std::uint32_t source = list->source;
        own_.post([self, source] { self->remove_bucket(source); });
        log("rebuild " + short_hex(p.sha256) + " read" + error_suffix(ec));
        return;
    }
    store_rebuild_list(d, list, f);
    // targets is a set, so a bucket that took several statuses is committed once here.
    for (auto t : list->targets) {
        auto b = buckets_.find(t);
        if (b != buckets_.end() && b->second.bucket)
            b->second.bucket->commit();
    }
    list->targets.clear();
}

// Moves one file of the digest from the source to the target in the index. The last answer due
// then decides how to go on: with three statuses handed over and one failing, one is left when
// in_flight reaches 0, and the source is kept.
void digest_bank::implementation::on_rebuild_stored(const error_code& ec, const digest_ptr& d,
                                                    const list_ptr& list, const file_status& s,
                                                    std::uint32_t target, const weak_filter& f) {
    lock l(mutex_);
    auto filter = f.lock();
    if (!filter)
        return;
    if (list->in_flight > 0)
        --list->in_flight;
    const std::uint32_t source = list->source;
    if (ec) {
        list->statuses.push_back(s);
        log("rebuild " + short_hex(d->sha256) + " add" + error_suffix(ec));
    } else {
        // The old entry must go, or remove_bucket() would find it alive and copy the digest again.
        auto& keys = entries_.get<by_key>();
        auto it = keys.find(entry_key{source, version_key(s), d->sha256});
        if (it != keys.end()) {
            keys.erase(it);
            --entry_count_;
        } else {
            log("rebuild " + short_hex(d->sha256) + " not found in bank");
            auto& shas = entries_.get<by_sha>();
            auto range = shas.equal_range(d->sha256);
            for (auto e = range.first; e != range.second;) {
                if (e->bucket == source) {
                    e = shas.erase(e);
                    --entry_count_;
                } else {
                    ++e;
                }
            }
        }
        auto b = buckets_.find(target);
        if (b != buckets_.end() && b->second.bucket) {
            insert_entry(s, hash_pair{d->sha256, d->md5}, target);
            refresh_bucket(target, b->second);
            ++b->second.live;
            if (removal_.get<1>().count(target) == 0)
                set_free(target, b->second);
            log("rebuild " + short_hex(d->sha256) + " add OK");
        }
    }
    if (list->in_flight != 0)
        return;
    if (list->statuses.empty()) {
        // The files of this digest have moved, so the next step looks for another live entry in
        // the source.
        auto self = shared_from_this();
        own_.post([self, source] { self->remove_bucket(source); });
        return;
    }
    // A status without a new home keeps the source file in use, and the removal goes on with the
    // next listed bucket.
    return_to_service(source);
    schedule_bucket_removal(true);
}

void digest_bank::implementation::return_to_service(std::uint32_t n) {
    // Off the list first, since a bucket must not be listed for removal and have a slot in free_
    // at once.
    removal_.get<1>().erase(n);
    auto b = buckets_.find(n);
    if (b != buckets_.end())
        set_free(n, b->second);
}

void digest_bank::implementation::on_rebuild_bucket_created(const error_code& ec,
                                                            const digest_ptr& d,
                                                            const list_ptr& list,
                                                            const weak_filter& f) {
    lock l(mutex_);
    const std::uint32_t source = list->source;
    // The remaining statuses stay in the source, whose entries for them were not touched.
    if (ec) {
        return_to_service(source);
        return;
    }
    store_rebuild_list(d, list, f);
}

void digest_bank::implementation::store_rebuild_list(const digest_ptr& d, const list_ptr& list,
                                                     const weak_filter& f) {
    // The callers hold the mutex, so on_rebuild_stored() cannot run before the status is popped
    // and counted in in_flight.
    while (!list->statuses.empty()) {
        if (!rebuild_store(d, list, f))
            break;
        list->statuses.pop_front();
        ++list->in_flight;
    }
    // What no open bucket took waits for a new one.
    if (!list->statuses.empty()) {
        std::weak_ptr<implementation> weak = shared_from_this();
        create_bucket([weak, d, list, f](const error_code& e) {
            if (auto bank = weak.lock())
                bank->on_rebuild_bucket_created(e, d, list, f);
        });
    }
}

// ---- stopping ------------------------------------------------------------------

void digest_bank::implementation::stop() {
    // The thread is moved out under the lock but joined after its release, because handlers still
    // queued on own_ need the mutex to finish.
    std::unique_ptr<boost::thread> t;
    {
        lock l(mutex_);
        work_.reset();
        t = std::move(thread_);
        scan_.reset();
        // Handlers that still run see the empty directory as a stopped bank. A bucket creation
        // under way answers its waiters with ECANCELED that way.
        directory_.clear();
        // Nothing may wait forever for a request the bank drops.
        for (const auto& r : queue_)
            post(r.done, system_error_code(ECANCELED));
        queue_.clear();
        pending_.clear();
        pending_count_ = 0;
        filter_.reset();
        removal_.clear();
        checks_.clear();
        // Drops the pending wait, which would otherwise count as work for own_ and hold up the
        // join until it expired.
        release_timer_.reset();
        entries_.clear();
        entry_count_ = 0;
        for (auto& [n, r] : buckets_)
            if (r.bucket)
                r.bucket->close();
        buckets_.clear();
        free_.clear();
        totals_ = bucket_stats{};
    }
    if (t) {
        // Called from one of the bank's own handlers, this cannot join the thread it runs on, so
        // it detaches the thread and throws.
        if (t->get_id() == boost::this_thread::get_id()) {
            t->detach();
            throw boost::thread_resource_error(35, "boost thread: trying joining itself");
        }
        t->join();
    }
    lock l(mutex_);
    // A service whose run() has ended must be restarted before it can run again. If work_ is set,
    // another call has initialised the bank meanwhile, and a running service must not be
    // restarted.
    if (!work_)
        own_.restart();
}

// ---- handle ----------------------------------------------------------------------

digest_bank::digest_bank(boost::asio::io_service& completion, std::ostream* log,
                         std::shared_ptr<digest_bank_clock> clock)
    : impl_(std::make_shared<implementation>(completion, log, std::move(clock))) {}

// Handlers queued on the bank's own service may hold shared pointers to the implementation, so
// dropping this one need not destroy it. The explicit stop() ends the work first.
digest_bank::~digest_bank() {
    impl_->stop();
    impl_.reset();
}

void digest_bank::async_initialize(const std::string& directory, handler h) {
    impl_->async_initialize(directory, std::move(h));
}
digest_bank::hash_pair digest_bank::lookup(const file_status& status) const {
    return impl_->lookup(status);
}
bool digest_bank::contains(const util::sha256& key) const {
    return impl_->contains(key);
}
void digest_bank::async_read(const util::sha256& key, read_handler h) {
    impl_->async_read(key, std::move(h));
}
// Without a file, the digest is recorded under a status made from its size alone.
void digest_bank::async_add(const digest_ptr& d, handler h) {
    impl_->add(file_status(d->size), d, std::move(h));
}
void digest_bank::async_add(const file_status& status, const digest_ptr& d, handler h) {
    impl_->add(status, d, std::move(h));
}
void digest_bank::async_add(std::vector<add_entry> entries) {
    if (!entries.empty())
        impl_->add_all(std::move(entries));
}
void digest_bank::async_add_known(const file_status& status, const util::sha256& key, handler h) {
    impl_->add_known(status, key, std::move(h));
}
void digest_bank::cancel_current() {
    impl_->cancel_current();
}
// A new filter object for each call lets the weak pointers of an earlier rebuild expire, even if
// both filters do the same.
void digest_bank::rebuild(keep_filter filter) {
    impl_->set_rebuild_filter(std::make_shared<keep_filter>(std::move(filter)));
}
void digest_bank::release(const util::sha256& key) {
    impl_->release(key);
}
void digest_bank::forget_digest(const util::sha256& key) {
    impl_->forget_digest(key);
}
void digest_bank::file_gone(const file_status& status) {
    impl_->file_gone(status);
}
bool digest_bank::is_rebuilding() const {
    return impl_->is_rebuilding();
}
bool digest_bank::is_open() const {
    return impl_->is_open();
}
void digest_bank::stop() {
    impl_->stop();
}

} // namespace velbox::core
