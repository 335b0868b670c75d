// The special folders: the table that binds each of the server's special
// folders to a local directory by its file id, its file "~special", the
// checks that bind and unbind directories, and the server's default folders.
#include "core/core/base/core_texts.h"
#include "core/core/local/local_side.h"
#include "core/linux/file_reader.h"
#include "core/linux/file_system.h"
#include "core/linux/tmp_file.h"
#include "core/util/thread_pool.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace velbox::core::detail {

const char* const special_file_name = "~special";

namespace {

// Mixed into the checksum, never stored.
constexpr char checksum_text[] = "vbspecial1";
// The array holds ten characters and the closing NUL. The writer and the reader both hash exactly
// ten bytes of it, so a text of another length needs both counts changed, and any change of the
// text makes existing files fail their digest.
static_assert(sizeof(checksum_text) == 11);

// These bits exist in memory only. In the file the same two facts are 0x40 and 0x20 in a record's
// head, so the values here can change without changing the format.
constexpr unsigned char customized_bit = 1;
constexpr unsigned char safe_bit = 2;

// Entries take three shapes. A name with an id is a bound directory, a name with a zero id waits
// for a directory to appear, and an empty name with an id and the customized bit remembers a
// directory whose customization has still to be undone.
local_special_url make_entry(int kind, std::string url, util::file_id id, bool customized,
                             bool safe) {
    local_special_url e;
    e.type_ = kind;
    e.url_ = std::move(url);
    e.inode_ = id;
    e.flags_ =
        static_cast<unsigned char>((customized ? customized_bit : 0) | (safe ? safe_bit : 0));
    return e;
}

bool customized(const local_special_url& e) {
    return e.flags_ & customized_bit;
}
bool safe(const local_special_url& e) {
    return e.flags_ & safe_bit;
}

// A name the server may give for a top-level folder.
bool safe_top_level_name(const std::string& n) {
    // The name was percent-decoded before it gets here, so "%2F" has already become a slash and
    // "%00" a NUL byte. A NUL would cut the name short once it is passed on as a C string.
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\0') == std::string::npos;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which bytes above 127 are where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes in one pass: "%2F" gives 2 * 16 + 15 = 47, a slash, and "%2541" gives "%41", which is
// not decoded again. A percent sign without two hex digits after it is copied as it stands.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int a = hex_digit(s[i + 1]);
            const int b = hex_digit(s[i + 2]);
            if (a >= 0 && b >= 0) {
                out += static_cast<char>(a * 16 + b);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

util::file_status status_following(const util::path& p) {
    util::file_status s;
    util::get_file_status_nothrow(s, p, true);
    return s;
}

// A default-made id stands for "no directory known". It must not be compared as if it were a real
// one, or two unbound entries would seem to share a directory.
bool is_zero(const util::file_id& id) {
    return id == util::file_id();
}

} // namespace

// Sorts indexes and leaves the table itself as it is. Kinds 2, 1, 2 give the order 1, 0, 2: the
// stable sort keeps the two entries of kind 2 in the order they were added.
std::vector<std::size_t> special_kind_order(const local_special_table& t) {
    std::vector<std::size_t> order(t.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return t[a].type_ < t[b].type_; });
    return order;
}

// Writes one record per entry, then a zero byte as end record, then an MD5 digest. The digest
// covers the records and the checksum text but not the zero byte, and special_sink has to hash the
// same bytes in the same order.
void serialize_special_items(const local_special_table& t,
                             util::byte_output_vector<std::vector<char>>& out) {
    std::vector<char> image;
    {
        util::byte_output_vector<std::vector<char>> body(image);
        for (std::size_t i : special_kind_order(t)) {
            const auto& e = t[i];
            // The kind takes the low five bits and the flags the two above: kind 1, customized and
            // safe, is 1 + 0x40 + 0x20 = 0x61. A kind above 31 would run into the flags, and a
            // kind of 0 without flags would read as the end record.
            std::uint32_t head = static_cast<std::uint32_t>(e.type_);
            if (customized(e))
                head += 0x40;
            if (safe(e))
                head += 0x20;
            body.write_varint(head).write_varint(e.url_.size());
            body.write_bytes(e.url_.data(), e.url_.size());
            body.write_varint(e.inode_.device).write_varint(e.inode_.inode);
        }
        // After a failed write nothing at all goes to `out`, so no half image with a valid digest
        // can come about.
        if (body.failed)
            return;
    }
    std::vector<char> checked(image);
    checked.insert(checked.end(), checksum_text, checksum_text + 10);
    const util::md5 sum = util::compute_md5(checked.data(), checked.size());
    const char end = 0;
    out.write_bytes(image.data(), image.size());
    out.write_bytes(&end, 1);
    out.write_bytes(sum.data(), sum.size());
}

// Takes the file in pieces of any size. Records gather in building_, and the target is touched
// only once the digest has matched. The state is held in two members: no target and no error means
// done, an error means refused.
std::size_t special_sink::write(const char* data, std::size_t n) {
    if (!target_ && !error_)
        return 0; // parsed already: what follows the trailer is not taken
    if (error_)
        return 0;
    queue_.insert(queue_.end(), data, data + n);
    for (;;) {
        util::byte_input_vector<std::deque<char>> in(queue_);
        std::uint64_t h = 0;
        // When the bytes run out in the middle of a record, the return comes before that record
        // reaches building_ or hasher_, so a record split between two writes is not counted in
        // part.
        if (in.read_varint(h).failed)
            return n;
        if (h == 0) {
            util::md5 trailer;
            if (in.read_bytes(trailer.data(), trailer.size()).failed)
                return n;
            // The text goes in last, as in serialize_special_items, and the end record's zero byte
            // is left out there as well.
            hasher_.update(checksum_text, 10);
            if (hasher_.finish() != trailer) {
                // A damaged or foreign file: nothing of it is taken.
                error_ = boost::system::error_code(EINVAL, boost::system::system_category());
                target_.reset();
                throw boost::system::system_error(error_);
            }
            // Giving up the target marks the parse as completed, which completed() and the first
            // test of this method rely on.
            target_->swap(building_);
            target_.reset();
            return n;
        }
        std::uint64_t len = 0;
        if (in.read_varint(len).failed)
            return n;
        if (len > max_url) {
            // No table of ours holds such a name: a damaged or foreign file.
            error_ = boost::system::error_code(EINVAL, boost::system::system_category());
            target_.reset();
            throw boost::system::system_error(error_);
        }
        // The length was held against max_url first, so a damaged number cannot ask for a huge
        // allocation here.
        std::string url(static_cast<std::size_t>(len), '\0');
        std::uint64_t device = 0, inode = 0;
        if (in.read_bytes(url.data(), url.size()).failed || in.read_varint(device).failed ||
            in.read_varint(inode).failed)
            return n;
        const util::file_id id(device, inode);
        const int kind = static_cast<int>(h & 0x1F);
        // Records of an unknown kind, or with neither name nor id, are dropped from the table but
        // still hashed below, since the digest was taken over them too.
        if ((!url.empty() || !is_zero(id)) && kind >= 1 && kind <= 3)
            building_.push_back(make_entry(kind, std::move(url), id, h & 0x40, h & 0x20));
        const std::size_t used = in.offset();
        std::vector<char> bytes(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(used));
        hasher_.update(bytes.data(), bytes.size());
    }
}

// Tells a complete file from one that ended early: if the end record was never reached, the result
// is EINVAL. Dropping the target also makes later writes take nothing.
boost::system::error_code special_sink::close() {
    if (completed())
        return {};
    if (!error_)
        error_ = boost::system::error_code(EINVAL, boost::system::system_category());
    target_.reset();
    return error_;
}

// Hands out the next piece and returns 0 once all bytes are read, which marks the end.
std::int64_t special_source::read(char* buffer, std::size_t n) {
    const std::size_t k = std::min(n, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, k);
    position_ += k;
    return static_cast<std::int64_t>(k);
}

// For example, the name "x:Downloads" with the text "/disk/My%20Files/" gives the downloads kind
// and the folder "My Files". The result is in kind order, with at most one folder for a kind and
// one kind for a folder.
default_special_table parse_default_folders(const std::vector<default_folder_element>& x,
                                            std::vector<std::string>* refused) {
    default_special_table f;
    for (const auto& y : x) {
        std::string name = y.name;
        if (auto colon = name.find(':'); colon != std::string::npos)
            name = name.substr(colon + 1);
        name = lower(name);
        const int kind = name == "downloads"     ? special_downloads
                         : name == "photostream" ? special_photostream
                         : name == "screenshots" ? special_screenshots
                                                 : special_none;
        if (kind == special_none)
            continue;
        // Decoding comes before the checks, so that they judge the name as it will be used. An
        // encoded slash is thus found and refused as a nested path.
        std::string u = percent_decode(y.text);
        if (!u.empty() && u[0] == '/')
            u.erase(0, 1);
        // Values outside "disk/" are skipped silently; only names that fail the check further down
        // are added to `refused`.
        if (u.compare(0, 5, "disk/") != 0)
            continue;
        u.erase(0, 5);
        if (!u.empty() && u.back() == '/')
            u.pop_back();
        // Only one top-level folder name: nothing that climbs out or nests.
        if (!safe_top_level_name(u)) {
            if (refused)
                refused->push_back(u);
            continue;
        }
        // The first element wins: a later one with the same kind or the same folder is dropped
        // without being listed as refused.
        const bool taken = std::any_of(f.begin(), f.end(), [&](const default_special_url& d) {
            return d.type_ == kind || d.url_ == u;
        });
        if (!taken)
            f.push_back(default_special_url{kind, u, kind == special_photostream});
    }
    std::stable_sort(f.begin(), f.end(),
                     [](const default_special_url& a, const default_special_url& b) {
                         return a.type_ < b.type_;
                     });
    return f;
}

bool rename_or_copy(const util::path& from, const util::path& to, boost::system::error_code& ec) {
    ec.clear();
    if (::rename(from.c_str(), to.c_str()) == 0)
        return true;
    ec.assign(errno, boost::system::system_category());
    // Only a move across devices has the copy as a way out. Other errors go back to the caller as
    // rename reported them, and for a directory `ec` still holds this cross-device error.
    if (ec != boost::system::errc::cross_device_link)
        return false;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) {
        ec.assign(errno, boost::system::system_category());
        return false;
    }
    // A directory's content would be left behind: refuse before creating
    // anything at the target.
    if (S_ISDIR(st.st_mode))
        return false;
    // Boost's copy tries copy_file_range, which itself fails across
    // devices; the standard library's falls back to a plain copy.
    std::error_code sec;
    std::filesystem::copy(from.native(), to.native(), std::filesystem::copy_options::copy_symlinks,
                          sec);
    // The source goes only after a complete copy. If its removal fails, the result is false
    // although the copy already stands at `to`.
    if (!sec)
        std::filesystem::remove(from.native(), sec);
    ec.assign(sec.value(), boost::system::system_category());
    return !sec;
}

// --- the table's file ---------------------------------------------------------

void local_side::read_special(const util::path& d, std::function<void()> done) {
    const util::path normal(d.string(), util::path::normalized);
    // The table of this directory is in memory already. Reading the file again would replace it
    // with what was last written and lose changes that still wait for the delayed save. `done` is
    // posted, not called, so it does not run inside this call.
    if (!special_state_dir_.empty() && normal == special_state_dir_) {
        if (done)
            pool_.get_io_service().post(done);
        return;
    }
    auto target = std::make_shared<local_special_table>();
    auto sink = std::make_shared<special_sink>(target);
    const std::string file = (d / ".sync" / special_file_name).string();
    auto reader = util::make_pool_io_object<file_reader, 1>(pool_, file, 16384);
    auto self = self_as<local_side>();
    // The error code is ignored on purpose of the sink's contract: target receives entries only
    // after a matching digest, so after any failure it is simply an empty table.
    reader->async_read(*sink, file_reader::everything, 0,
                       strand_.wrap([self, target, sink, reader, d,
                                     done](const boost::system::error_code&, std::uint64_t) {
                           reader->close();
                           sink->close(); // a short or damaged file leaves T empty
                           self->on_special_read(target, d, done);
                       }));
    begin_async("read-special");
    special_read_handler_ = std::make_shared<std::function<void()>>(done);
}

// Puts the parsed table in place under mutex_. An empty one, from a missing or damaged file,
// replaces the old table just the same, so bindings of another directory do not live on.
void local_side::on_special_read(const std::shared_ptr<local_special_table>& t, const util::path& d,
                                 std::function<void()> done) {
    boost::mutex::scoped_lock lock(mutex_);
    end_async("read-special");
    if (t->empty())
        log_line("SPEC Read empty");
    for (std::size_t i : special_kind_order(*t)) {
        const auto& e = (*t)[i];
        log_line("SPEC Read " + std::to_string(e.type_) + " / " + e.url_ + " / " +
                 (customized(e) ? "customized" : "uncustomized") + " / " +
                 (safe(e) ? "safe" : "unsafe"));
    }
    special_folders_.swap(*t);
    // Set after a failed read as well, so the next read_special for this directory does not try
    // the file again.
    special_state_dir_ = util::path(d.string(), util::path::normalized);
    special_read_handler_.reset();
    // `done` runs with mutex_ still held and must not lock it again. It already sees the new table
    // and directory.
    if (done)
        done();
}

void local_side::save_special_if_open(bool now) {
    if (!root_.empty())
        write_special(root_, now);
}

// With `now` false the save is put off by 15 seconds, and further changes in that time join the
// same save. With `now` true the table is serialized at once and written in the background, so
// later changes need a save of their own.
void local_side::write_special(const util::path& d, bool now) {
    if (!now) {
        if (special_write_timer_)
            return;
        auto self = self_as<local_side>();
        // The callback has to know its own timer, which exists only after call_after returns, so
        // the handle is filled in afterwards. A callback whose timer was reset or replaced finds a
        // different handle and does nothing.
        auto handle = std::make_shared<std::shared_ptr<void>>();
        special_write_timer_ = call_after(boost::posix_time::seconds(15), [self, handle] {
            boost::mutex::scoped_lock lock(self->mutex_);
            if (self->special_write_timer_ && self->special_write_timer_ == *handle)
                self->save_special_if_open(true);
        });
        *handle = special_write_timer_;
        return;
    }
    special_write_timer_.reset();
    const std::string file = (d / ".sync" / special_file_name).string();
    // An empty table is stored as no file, which on_special_read takes as an empty table again.
    if (special_folders_.empty()) {
        std::remove(file.c_str());
        return;
    }
    std::vector<char> bytes;
    {
        util::byte_output_vector<std::vector<char>> out(bytes);
        serialize_special_items(special_folders_, out);
    }
    auto source = std::make_shared<special_source>(std::move(bytes));
    auto writer =
        util::make_pool_io_object<tmp_writer, 1>(pool_, file, (d / ".sync").string(), 16384);
    auto self = self_as<local_side>();
    writer->async_write(
        *source, tmp_writer::everything, 0,
        strand_.wrap([self, source, writer](const boost::system::error_code& ec, std::uint64_t) {
            // After a failed write the commit is left out. Both ways out end the "write-special"
            // operation once, to match the single begin_async below.
            if (ec) {
                boost::mutex::scoped_lock lock(self->mutex_);
                self->end_async("write-special");
                return;
            }
            writer->async_commit(
                self->strand_.wrap([self, writer](const boost::system::error_code&) {
                    boost::mutex::scoped_lock lock(self->mutex_);
                    self->end_async("write-special");
                }));
        }));
    begin_async("write-special");
}

// --- binding and unbinding ----------------------------------------------------

bool local_side::verify_special_folders(const util::path& r, local_special_table& t) {
    // Compares each bound entry with what now stands at its path and rewrites those that no longer
    // fit. Nothing is saved here: the result tells the caller whether the table changed.
    bool changed = false;
    // New entries gather here because adding to `t` inside the loop could move its elements,
    // leaving `e` dangling.
    local_special_table added;
    for (std::size_t i : special_kind_order(t)) {
        auto& e = t[i];
        // Entries without a name or without an id are not bound to a directory, so there is
        // nothing to compare.
        if (e.url_.empty() || is_zero(e.inode_))
            continue;
        const util::path at = r / match_path_in_index(e.url_);
        const util::file_status s = status_following(at);
        if (s.kind.is_directory() && s.id == e.inode_)
            continue;
        if (s.kind.is_directory()) {
            // Another directory has taken the name. It is bound as not yet customized, while the
            // old directory, if it was customized, stays on record by its id alone so that it can
            // be reset wherever it turns up.
            added.push_back(make_entry(e.type_, e.url_, s.id, false, safe(e)));
            if (customized(e))
                added.push_back(make_entry(e.type_, "", e.inode_, true, false));
        } else {
            if (customized(e))
                added.push_back(make_entry(e.type_, "", e.inode_, true, false));
            if (safe(e))
                added.push_back(make_entry(e.type_, e.url_, util::file_id(), false, true));
        }
        // Only marked for now, since erasing here would shift the indexes that the loop still has
        // to visit.
        e.type_ = special_none; // erased below
        changed = true;
    }
    t.erase(std::remove_if(t.begin(), t.end(),
                           [](const local_special_url& e) { return e.type_ == special_none; }),
            t.end());
    t.insert(t.end(), added.begin(), added.end());
    return changed;
}

// Returns true when `p` bears the name of a special folder, even if no directory stands there. On
// the way it binds a directory found under that name, and it passes all other paths to
// reset_special_folder, in case a special folder was moved there.
bool local_side::check_special_folder(const util::path& p, const util::file_status& s) {
    if (p.string().find('/') != std::string::npos) {
        reset_special_folder(p, s);
        return false;
    }
    const std::string n = to_remote_names(p);
    auto e = std::find_if(special_folders_.begin(), special_folders_.end(),
                          [&](const local_special_url& x) { return x.url_ == n; });
    int kind = special_none;
    bool is_safe = false;
    if (e != special_folders_.end()) {
        kind = e->type_;
        is_safe = safe(*e);
    } else {
        // The table comes first; the server's defaults count only for names that it lacks. A
        // default is safe by definition.
        for (const auto& d : default_special_folders_)
            if (d.url_ == n) {
                kind = d.type_;
                is_safe = true;
                break;
            }
    }
    if (kind == special_none) {
        reset_special_folder(p, s);
        return false;
    }
    if (!s.kind.is_directory())
        return true;
    if (e != special_folders_.end()) {
        if (e->inode_ == s.id)
            return true;
        // Copied because erase ends the iterator, and the old id is still needed to remember a
        // customized directory that lost its name.
        const local_special_url old = *e;
        special_folders_.erase(e);
        if (customized(old))
            special_folders_.push_back(make_entry(kind, "", old.inode_, true, false));
    }
    // Only with an event sink can the customization be announced, so only then is the entry marked
    // as customized. Without one the directory is bound but stays unmarked.
    if (event_sink_) {
        special_folders_.push_back(make_entry(kind, n, s.id, true, is_safe));
        log_line("SPEC Customizing " + std::to_string(kind) + " / " + quote_text(p.string()) +
                 " / " + (is_safe ? "safe" : "unsafe"));
        post_core_events(core_event::core_event_with_special(22, p, kind));
    } else {
        special_folders_.push_back(make_entry(kind, n, s.id, false, is_safe));
    }
    save_special_if_open(false);
    return true;
}

// Looks the directory up by id, not by name, which is how a special folder is recognised after it
// was renamed or moved. If it was customized, event 23 reports that it has become an ordinary
// folder.
void local_side::reset_special_folder(const util::path& p, const util::file_status& s) {
    auto e = std::find_if(special_folders_.begin(), special_folders_.end(),
                          [&](const local_special_url& x) { return x.inode_ == s.id; });
    // The zero id is refused because entries still waiting for a directory carry it too and would
    // match.
    if (e == special_folders_.end() || is_zero(s.id))
        return;
    // The directory still has its own name, so the binding holds.
    if (e->url_ == to_remote_names(p))
        return;
    const local_special_url old = *e;
    special_folders_.erase(e);
    if (customized(old)) {
        if (event_sink_) {
            log_line("SPEC Resetting " + std::to_string(old.type_) + " / " +
                     quote_text(p.string()));
            post_core_events(core_event::core_event_with_special(23, p, old.type_));
        } else {
            // Nobody can be told now, so the entry is kept without a name. A later call that meets
            // this id with a sink present posts the reset then.
            special_folders_.push_back(make_entry(old.type_, "", old.inode_, true, false));
        }
    }
    save_special_if_open(false);
}

// Forgets the directories kept by id alone, so their pending resets will not be posted. Names that
// wait for a directory stay.
void local_side::drop_unbound_specials() {
    const auto before = special_folders_.size();
    special_folders_.erase(
        std::remove_if(special_folders_.begin(), special_folders_.end(),
                       [](const local_special_url& e) { return e.url_.empty(); }),
        special_folders_.end());
    if (special_folders_.size() != before)
        save_special_if_open(false);
}

// --- the server's default folders -----------------------------------------------

void local_side::set_default_folders(const std::vector<default_folder_element>& x) {
    std::vector<std::string> refused;
    default_special_table f = parse_default_folders(x, &refused);
    for (const auto& r : refused)
        log_line("SPEC default folder refused " + quote_text(r));
    // The new defaults must be in place before apply_default_folders, which reads them from the
    // member.
    default_special_folders_.swap(f);
    apply_default_folders();
}

// Brings the table into line with the defaults in one of three ways: a kind without a named entry
// gets one, an entry with the right name is marked safe, and an entry with another name has its
// folder renamed on disk.
void local_side::apply_default_folders() {
    bool changed = false;
    // Renames go by name under a handle of the sync root, never through a
    // link that stands in its place.
    const int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Without a handle both helpers answer false, so folders are not moved, but entries that need
    // no rename are still added or marked.
    auto rename_in_root = [root_fd](const util::path& from, const util::path& to) {
        return root_fd >= 0 && ::renameat(root_fd, from.c_str(), root_fd, to.c_str()) == 0;
    };
    auto exists_in_root = [root_fd](const util::path& name) {
        struct stat st {};
        return root_fd >= 0 && ::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // A copy, so that nothing called from the loop can change the list while it is walked.
    const default_special_table defaults = default_special_folders_;
    for (const auto& d : defaults) {
        const util::path s = match_path_in_index(d.url_);
        const util::path l = local_path(s);
        // Entries without a name do not count: they stand for directories that already lost their
        // binding.
        auto e = std::find_if(
            special_folders_.begin(), special_folders_.end(),
            [&](const local_special_url& x) { return x.type_ == d.type_ && !x.url_.empty(); });
        if (e == special_folders_.end()) {
            // An existing directory is bound at once. Otherwise the name is entered with a zero
            // id, and check_special_folder binds it when the directory appears.
            const util::file_status t = status_following(l);
            if (t.kind.is_directory()) {
                if (event_sink_) {
                    special_folders_.push_back(make_entry(d.type_, d.url_, t.id, true, true));
                    log_line("SPEC Customizing " + std::to_string(d.type_) + " / " +
                             quote_text(s.string()) + " / safe");
                    post_core_events(core_event::core_event_with_special(22, s, d.type_));
                } else {
                    special_folders_.push_back(make_entry(d.type_, d.url_, t.id, false, true));
                }
            } else {
                special_folders_.push_back(
                    make_entry(d.type_, d.url_, util::file_id(), false, true));
            }
            changed = true;
            continue;
        }
        if (e->url_ == d.url_) {
            if (!safe(*e)) {
                e->flags_ |= safe_bit;
                changed = true;
            }
            continue;
        }
        // The server moved the folder: what is in the way gets a numbered name.
        if (exists_in_root(s)) {
            const bool dir = status_following(l).kind.is_directory();
            util::path free = s;
            // Numbers the name until one is free. An empty path means there is none left, and the
            // folder then keeps its old place.
            do {
                free = free.with_numbered_name(dir, 255);
            } while (!free.empty() && exists_in_root(free));
            if (free.empty() || !rename_in_root(s, free))
                continue;
        }
        const util::path old_sync = match_path_in_index(e->url_);
        if (!rename_in_root(old_sync, s))
            continue;
        // The status is read again after the rename, so that the entry holds the id of what really
        // stands under the new name. The customized mark is carried over and no event is posted.
        const util::file_status t2 = status_following(l);
        const local_special_url old = *e;
        special_folders_.erase(e);
        special_folders_.push_back(make_entry(d.type_, d.url_, t2.id, customized(old), true));
        note_local_change(s, false, false, false, true);
        move_share_tasks(old_sync, s);
        changed = true;
    }
    if (root_fd >= 0)
        ::close(root_fd);
    if (changed)
        save_special_if_open(false);
}

} // namespace velbox::core::detail
