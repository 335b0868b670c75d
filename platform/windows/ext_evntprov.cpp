// Event tracing for providers in the stand-in layer: providers register with their GUID,
// the test session enables them (running their enable callbacks) and captures every
// self-describing event they write, decoded into named, typed fields.
#include <windows.h>

#include "ext_test.h"
#include "winplat_handle.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Keeps one process-wide table of registered providers, one list of enabled sessions keyed by GUID
// and one list of captured events, all behind a single lock. EventRegister and trace_enable may
// come in either order: whichever comes second runs the provider's enable callback.
// EventWriteTransfer looks up the handle, drops the event unless a session wants its level, then
// uses the event metadata to cut the joined payload into fields. Tests take a copy of the captured
// events and read values through the trace_field accessors.
struct provider {
    GUID guid{};
    PENABLECALLBACK callback = nullptr;
    PVOID context = nullptr;
    // Empty until EventSetInformation supplies it; until then each event takes the name from its
    // own provider metadata.
    std::string name;
};

struct session_entry {
    UCHAR level;
    // Handed on to the enable callbacks; wanted() decides by level alone.
    ULONGLONG any;
};

struct trace_state {
    // Recursive because enable callbacks run with it held and may call EventEnabled or EventWrite
    // on the same thread, which would deadlock on a plain mutex.
    std::recursive_mutex lock;
    // Starts at 1 and only grows, so 0 is not handed out and an unregistered handle does not come
    // to mean a newer provider.
    REGHANDLE next = 1;
    std::map<REGHANDLE, provider> providers;
    // Holds at most one entry per GUID, since trace_enable overwrites an existing one.
    std::vector<std::pair<GUID, session_entry>> sessions;
    std::vector<winplat::ext_test::trace_event> events;
};

// Allocated once and not freed, so providers that unregister from static destructors at exit still
// find a live lock and table.
trace_state& ts() {
    static trace_state* s = new trace_state;
    return *s;
}

// The result points into the sessions vector: use it only with the lock held and before any
// session is added or removed.
const session_entry* session_for(const GUID& g) {
    for (auto& [guid, s] : ts().sessions)
        if (guid == g)
            return &s;
    return nullptr;
}

// Whether a session takes this event from the provider; a session level of 0 takes all.
bool wanted(const provider& p, PCEVENT_DESCRIPTOR d) {
    const session_entry* se = session_for(p.guid);
    // With a session level of 4, events of levels 0 to 4 pass and level 5 is refused. A null
    // descriptor passes whenever a session exists.
    return se && (se->level == 0 || !d || d->Level <= se->level);
}

// Advances the caller's pointer past the string and its terminator, so successive calls walk the
// metadata. A string without a terminator ends at end.
std::string read_cstr(const uint8_t*& p, const uint8_t* end) {
    std::string s;
    while (p < end && *p) {
        s += static_cast<char>(*p);
        ++p;
    }
    if (p < end)
        ++p;
    return s;
}

size_t value_size(uint8_t in_type, const uint8_t* data, size_t avail) {
    // The high bits are flags, such as 0x80 for a following out-type byte, so 0x81 is sized as
    // type 1.
    switch (in_type & 0x1F) {
    case 1: { // nul-terminated UTF-16
        size_t n = 0;
        // Steps by whole code units, so zero bytes from two neighbouring characters aren't taken
        // for a terminator. The bytes 41 00 00 00 stop at n = 2 and give a size of 4.
        while (n + 1 < avail && !(data[n] == 0 && data[n + 1] == 0))
            n += 2;
        return n + 2 <= avail ? n + 2 : avail;
    }
    case 2: { // nul-terminated 8-bit
        size_t n = 0;
        while (n < avail && data[n])
            ++n;
        return n + 1 <= avail ? n + 1 : avail;
    }
    case 3:
    case 4:
        return 1;
    case 5:
    case 6:
        return 2;
    case 7:
    case 8:
    case 11:
    case 13:
    case 20:
        return 4;
    case 9:
    case 10:
    case 12:
    case 17:
    case 21:
        return 8;
    case 15:
        return 16;
    case 22: // counted UTF-16 and counted 8-bit: a 16-bit byte count, then the bytes
    case 23: {
        if (avail < 2)
            return avail;
        // The count is little-endian and excludes itself: 05 00 gives 7 bytes in all. A count
        // beyond the payload is cut to what is left.
        size_t n = 2 + (data[0] | (data[1] << 8));
        return n <= avail ? n : avail;
    }
    default:
        return avail;
    }
}

} // namespace

extern "C" {

ULONG WINAPI EventRegister(LPCGUID guid, PENABLECALLBACK cb, PVOID ctx, PREGHANDLE out) {
    DWORD e;
    if (winplat::take_injected_failure("EventRegister", &e))
        return e;
    if (!guid || !out)
        return ERROR_INVALID_PARAMETER;
    auto& s = ts();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    REGHANDLE h = s.next++;
    // The record and the caller's handle are both set before the callback runs, so a callback that
    // uses the handle finds its provider.
    s.providers[h] = provider{*guid, cb, ctx, {}};
    *out = h;
    if (const session_entry* se = session_for(*guid))
        if (cb)
            cb(guid, 1, se->level, se->any, 0, nullptr, ctx);
    return ERROR_SUCCESS;
}

ULONG WINAPI EventUnregister(REGHANDLE h) {
    auto& s = ts();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // A second call with the same handle erases nothing and reports an invalid handle. The session
    // entry stays, so registering the GUID again enables it at once.
    return s.providers.erase(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

ULONG WINAPI EventSetInformation(REGHANDLE h, EVENT_INFO_CLASS cls, PVOID info, ULONG size) {
    auto& s = ts();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.providers.find(h);
    if (it == s.providers.end())
        return ERROR_INVALID_HANDLE;
    if (cls == EventProviderSetTraits && info && size > 2) {
        // The traits start with a 16-bit size, which is skipped; the name follows it.
        const uint8_t* p = static_cast<const uint8_t*>(info) + 2;
        it->second.name = read_cstr(p, static_cast<const uint8_t*>(info) + size);
    }
    return ERROR_SUCCESS;
}

BOOLEAN WINAPI EventEnabled(REGHANDLE h, PCEVENT_DESCRIPTOR d) {
    auto& s = ts();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.providers.find(h);
    return it != s.providers.end() && wanted(it->second, d);
}

ULONG WINAPI EventWriteTransfer(REGHANDLE h, PCEVENT_DESCRIPTOR d, LPCGUID, LPCGUID, ULONG count,
                                PEVENT_DATA_DESCRIPTOR data) {
    auto& s = ts();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    auto it = s.providers.find(h);
    if (it == s.providers.end())
        return ERROR_INVALID_HANDLE;
    // An unwanted event counts as success, so writers need not check EventEnabled first.
    if (!wanted(it->second, d))
        return ERROR_SUCCESS;
    winplat::ext_test::trace_event ev;
    ev.provider = it->second.guid;
    ev.provider_name = it->second.name;
    if (d)
        ev.descriptor = *d;
    // Gather the payload (after the metadata descriptors) into one byte run.
    std::vector<uint8_t> payload;
    const uint8_t* meta = nullptr;
    size_t meta_size = 0;
    for (ULONG i = 0; i < count; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data[i].Ptr));
        if (data[i].Type == EVENT_DATA_DESCRIPTOR_TYPE_PROVIDER_METADATA) {
            // A name set through EventSetInformation wins over the one carried by the event.
            if (ev.provider_name.empty() && data[i].Size > 2) {
                const uint8_t* q = p + 2;
                ev.provider_name = read_cstr(q, p + data[i].Size);
            }
            continue;
        }
        if (data[i].Type == EVENT_DATA_DESCRIPTOR_TYPE_EVENT_METADATA) {
            meta = p;
            meta_size = data[i].Size;
            continue;
        }
        payload.insert(payload.end(), p, p + data[i].Size);
    }
    // Layout: a 16-bit size, tag bytes, the event name, then the field descriptions. Three bytes
    // are the least that make the first tag read valid.
    if (meta && meta_size >= 3) {
        const uint8_t* q = meta + 2;
        const uint8_t* end = meta + meta_size;
        uint8_t tags = *q++;
        // A set high bit means another tag byte follows: 81 02 is two bytes, 00 is one.
        while ((tags & 0x80) && q < end)
            tags = *q++;
        ev.name = read_cstr(q, end);
        size_t off = 0;
        while (q < end) {
            winplat::ext_test::trace_field f;
            f.name = read_cstr(q, end);
            // The metadata ended before a type byte, so this incomplete field is dropped.
            if (q >= end)
                break;
            f.in_type = *q++;
            if ((f.in_type & 0x80) && q < end) {
                f.out_type = *q++;
                while ((f.out_type & 0x80) && q < end)
                    q++;
            }
            // Values lie back to back in field order. A 32-bit number followed by "hi" and its
            // terminator moves off from 0 to 4 to 7.
            size_t n = value_size(f.in_type, payload.data() + off, payload.size() - off);
            f.data.assign(payload.begin() + off, payload.begin() + off + n);
            off += n;
            ev.fields.push_back(std::move(f));
        }
    }
    s.events.push_back(std::move(ev));
    return ERROR_SUCCESS;
}

ULONG WINAPI EventWrite(REGHANDLE h, PCEVENT_DESCRIPTOR d, ULONG count,
                        PEVENT_DATA_DESCRIPTOR data) {
    return EventWriteTransfer(h, d, nullptr, nullptr, count, data);
}

} // extern "C"

namespace winplat::ext_test {

namespace {
template <typename T>
T read_as(const std::vector<uint8_t>& d) {
    T v{};
    // Copies at most the size of T into a zeroed value, so a single byte 05 read as 32 bits gives
    // 5.
    memcpy(&v, d.data(), d.size() < sizeof v ? d.size() : sizeof v);
    return v;
}
} // namespace

int32_t trace_field::as_i32() const {
    return read_as<int32_t>(data);
}
uint32_t trace_field::as_u32() const {
    return read_as<uint32_t>(data);
}
int64_t trace_field::as_i64() const {
    return read_as<int64_t>(data);
}
uint64_t trace_field::as_u64() const {
    return read_as<uint64_t>(data);
}
double trace_field::as_double() const {
    return read_as<double>(data);
}
bool trace_field::as_bool() const {
    return !data.empty() && data[0] != 0;
}
std::u16string trace_field::as_wstr() const {
    std::u16string s;
    // Ends at the first zero unit or the end of the data; an odd last byte is ignored.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (!c)
            break;
        s += c;
    }
    return s;
}
std::string trace_field::as_astr() const {
    std::string s;
    for (uint8_t b : data) {
        if (!b)
            break;
        s += static_cast<char>(b);
    }
    return s;
}

// Returns the first field of that name, or null. The pointer is valid only as long as this event,
// so keep the vector from trace_events() alive while using it.
const trace_field* trace_event::field(const std::string& n) const {
    for (const auto& f : fields)
        if (f.name == n)
            return &f;
    return nullptr;
}

void trace_enable(const GUID& guid, UCHAR level, ULONGLONG any) {
    auto& s = ts();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    bool found = false;
    for (auto& [gd, se] : s.sessions)
        if (gd == guid) {
            se = session_entry{level, any};
            found = true;
        }
    if (!found)
        s.sessions.push_back({guid, session_entry{level, any}});
    for (auto& [h, p] : s.providers)
        if (p.guid == guid && p.callback)
            p.callback(&p.guid, 1, level, any, 0, nullptr, p.context);
}

void trace_disable(const GUID& guid) {
    auto& s = ts();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (auto it = s.sessions.begin(); it != s.sessions.end();)
        it = it->first == guid ? s.sessions.erase(it) : it + 1;
    // The session is already gone here, so a callback that asks EventEnabled gets FALSE.
    for (auto& [h, p] : s.providers)
        if (p.guid == guid && p.callback)
            p.callback(&p.guid, 0, 0, 0, 0, nullptr, p.context);
}

std::vector<trace_event> trace_events() {
    std::lock_guard<std::recursive_mutex> g(ts().lock);
    // The copy is made under the lock, so later writes or trace_clear don't change what the caller
    // holds.
    return ts().events;
}

void trace_clear() {
    std::lock_guard<std::recursive_mutex> g(ts().lock);
    // Drops captured events only; sessions stay enabled and providers stay registered.
    ts().events.clear();
}

bool trace_provider_registered(const GUID& guid) {
    std::lock_guard<std::recursive_mutex> g(ts().lock);
    for (auto& [h, p] : ts().providers)
        if (p.guid == guid)
            return true;
    return false;
}

} // namespace winplat::ext_test
