// The event log's publisher metadata: an installed publisher's manifest, read from the
// "WEVT_TEMPLATE" resource of the image its registration names (winevt.h).
#include <winevt.h>

#include "winplat_handle.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// --- A small XML reader: elements and attributes (namespace prefixes dropped), the
// manifest's text content is not needed.
struct XmlNode {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::vector<XmlNode> children;

    // Returns the first child with that name, or null. The pointer aims into the children vector,
    // so it is good only while that vector is left alone.
    const XmlNode* child(const std::string& n) const {
        for (const auto& c : children)
            if (c.name == n)
                return &c;
        return nullptr;
    }
    // A missing attribute and an empty one both give an empty string. Use has() where the
    // difference matters.
    std::string attr(const std::string& n) const {
        auto it = attrs.find(n);
        return it == attrs.end() ? std::string() : it->second;
    }
    bool has(const std::string& n) const { return attrs.count(n) != 0; }
};

// Drops everything up to the first colon, so "evt:provider" becomes "provider". It is applied to
// element and attribute names but not to attribute values, which is why "win:Error" keeps its
// prefix for system_value().
std::string local_name(const std::string& n) {
    const size_t colon = n.find(':');
    return colon == std::string::npos ? n : n.substr(colon + 1);
}

// Decodes in one pass and does not look at its own output again, so "&amp;lt;" becomes the text
// "&lt;" and not "<". An ampersand that starts none of the five entities, such as that of a
// numeric reference, is copied through as it is.
std::string decode_entities(const std::string& s) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        if (s[i] == '&')
            for (const auto& [text, c] : kEntities)
                if (s.compare(i, strlen(text), text) == 0) {
                    out += c;
                    i += strlen(text);
                    done = true;
                    break;
                }
        if (!done)
            out += s[i++];
    }
    return out;
}

class XmlReader {
public:
    explicit XmlReader(std::string text) : s_(std::move(text)) {}

    // Succeeds only when the whole text is used up: after the root element, only white space,
    // comments, processing instructions and declarations may follow. On failure the root may be
    // partly filled, so callers must drop it.
    bool read(XmlNode* root) {
        skip_prolog();
        return element(root, 0) && (skip_misc(), pos_ == s_.size());
    }

private:
    // Needs pos_ to be no greater than the text's size, because compare() throws beyond that. At
    // the very end it compares with an empty string and answers false.
    bool at(const char* t) const { return s_.compare(pos_, strlen(t), t) == 0; }
    // strchr also finds the terminating zero of its list, so a zero byte in the text counts as
    // space. Zero padding after the root element therefore does not make read() fail.
    void skip_space() {
        while (pos_ < s_.size() && strchr(" \t\r\n", s_[pos_]))
            ++pos_;
    }
    // Moves just behind the end marker. If there is none, the position stays where it was.
    bool skip_past(const char* end) {
        const size_t e = s_.find(end, pos_);
        if (e == std::string::npos)
            return false;
        pos_ = e + strlen(end);
        return true;
    }
    // Comments, processing instructions and the document type.
    bool skip_misc() {
        for (;;) {
            skip_space();
            // This test has to come before the one for "<!". Otherwise a comment would be ended by
            // the first ">" inside it instead of by "-->".
            if (at("<!--")) {
                if (!skip_past("-->"))
                    return false;
            } else if (at("<?")) {
                if (!skip_past("?>"))
                    return false;
            } else if (at("<!")) {
                if (!skip_past(">"))
                    return false;
            } else {
                // Nothing more to skip: the position is at an element, a closing tag, other text
                // or the end. The caller decides which of these it accepts.
                return true;
            }
        }
    }
    void skip_prolog() {
        // A UTF-8 byte order mark takes three bytes and would otherwise hide the first "<" from
        // element().
        if (at("\xEF\xBB\xBF"))
            pos_ += 3;
        skip_misc();
    }
    std::string name() {
        const size_t b = pos_;
        while (pos_ < s_.size() && !strchr(" \t\r\n/>=", s_[pos_]))
            ++pos_;
        return s_.substr(b, pos_ - b);
    }
    // Reads one element by recursive descent. The position must be on its "<", and on success ends
    // just behind its "/>" or closing tag. A false return at any depth passes straight up and
    // makes read() fail.
    bool element(XmlNode* n, int depth) {
        // The root has depth 0, so 65 nested levels are accepted. The limit keeps deeply nested
        // input from exhausting the stack.
        if (depth > 64 || !at("<"))
            return false;
        ++pos_;
        n->name = local_name(name());
        if (n->name.empty())
            return false;
        for (;;) {
            skip_space();
            if (at("/>")) {
                pos_ += 2;
                return true;
            }
            if (at(">")) {
                ++pos_;
                break;
            }
            std::string a = local_name(name());
            skip_space();
            if (a.empty() || !at("="))
                return false;
            ++pos_;
            skip_space();
            if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\''))
                return false;
            // The value runs to the next quote of the same kind, so a value in double quotes may
            // contain single ones and the other way round.
            const char q = s_[pos_++];
            const size_t e = s_.find(q, pos_);
            if (e == std::string::npos)
                return false;
            // Entities are decoded after the closing quote is found, so a "&quot;" inside the
            // value does not end it. If two attributes have the same local name, the last one
            // wins.
            n->attrs[a] = decode_entities(s_.substr(pos_, e - pos_));
            pos_ = e + 1;
        }
        for (;;) {
            // Jumping to the next "<" is what drops the text content. Reaching the end of the text
            // here means that the element was not closed.
            const size_t lt = s_.find('<', pos_);
            if (lt == std::string::npos)
                return false;
            pos_ = lt;
            if (at("</")) {
                pos_ += 2;
                // Both names are compared without their prefixes, so only the local parts of the
                // opening and closing tags have to agree.
                if (local_name(name()) != n->name)
                    return false;
                skip_space();
                if (!at(">"))
                    return false;
                ++pos_;
                return true;
            }
            if (at("<!--") || at("<?") || at("<!")) {
                if (!skip_misc())
                    return false;
                continue;
            }
            // The child is added first and then read in place, which saves copying a subtree. The
            // pointer holds during the call because the recursion adds only to the child's own
            // vector, not to this one.
            n->children.emplace_back();
            if (!element(&n->children.back(), depth + 1))
                return false;
        }
    }

    std::string s_;
    // Offset of the next unread byte, shared by all the reading methods. It must not pass the size
    // of s_.
    size_t pos_ = 0;
};

// --- The publisher as its manifest describes it.
struct Channel {
    std::u16string path;
    // The message value 0xFFFFFFFF stays when the manifest gives no text that can be resolved. The
    // same default is used for opcodes, events and the publisher itself.
    DWORD id = 0, flags = 0, message = 0xFFFFFFFF;
};
struct Opcode {
    std::u16string name;
    DWORD value = 0, task = 0, message = 0xFFFFFFFF;
};
struct Event {
    DWORD id = 0, version = 0, channel = 0, level = 0, opcode = 0, task = 0;
    ULONGLONG keyword = 0;
    DWORD message = 0xFFFFFFFF;
    // Empty when the event names no known template. VariantOut::string() then reports a null
    // variant.
    std::u16string template_xml;
};
struct Publisher {
    GUID guid{};
    std::u16string resource_file, message_file;
    DWORD message = 0xFFFFFFFF;
    std::vector<Channel> channels;
    std::vector<Opcode> opcodes;
    std::vector<Event> events;
    // Texts keyed by the IDs that the message fields hold. read_manifest() sets a field and its
    // entry here together, so an ID handed out by a property call can be looked up by
    // EvtFormatMessage().
    std::map<DWORD, std::u16string> messages;
};

bool parse_guid(const std::string& text, GUID* g) {
    unsigned a, b, c, d[8];
    // All 11 fields have to convert before anything is written to the result. The fourth group
    // supplies the first two bytes of Data4 and the last group the other six.
    if (sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &a, &b, &c, &d[0], &d[1],
               &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]) != 11)
        return false;
    g->Data1 = a;
    g->Data2 = static_cast<unsigned short>(b);
    g->Data3 = static_cast<unsigned short>(c);
    for (int i = 0; i < 8; ++i)
        g->Data4[i] = static_cast<unsigned char>(d[i]);
    return true;
}

DWORD number(const std::string& s) {
    // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" gives 8.
    // An empty string, which is what a missing attribute yields, gives 0.
    return static_cast<DWORD>(strtoul(s.c_str(), nullptr, 0));
}

// The values the system's own names stand for.
bool system_value(const std::string& name, DWORD* v) {
    // One table serves both levels and opcodes, so "win:Informational" is the level 4 and
    // "win:Info" the opcode 0. An unknown name leaves the output untouched, so callers must check
    // the result before they read it.
    static const std::map<std::string, DWORD> kNames = {
        {"win:LogAlways", 0},     {"win:Critical", 1}, {"win:Error", 2},   {"win:Warning", 3},
        {"win:Informational", 4}, {"win:Verbose", 5},  {"win:Info", 0},    {"win:Start", 1},
        {"win:Stop", 2},          {"win:DC_Start", 3}, {"win:DC_Stop", 4}, {"win:Extension", 5},
        {"win:Reply", 6},         {"win:Resume", 7},   {"win:Suspend", 8}, {"win:Send", 9},
        {"win:Receive", 240},
    };
    auto it = kNames.find(name);
    if (it == kNames.end())
        return false;
    *v = it->second;
    return true;
}

// Imported channels carry no value of their own here, so it is derived from the channel's name.
// Names other than these three give 0.
DWORD imported_channel_value(const std::string& name) {
    if (name == "System")
        return 8;
    if (name == "Application")
        return 9;
    if (name == "Security")
        return 10;
    return 0;
}

// Undoes decode_entities() for text that goes back into markup. The apostrophe needs no escape
// because read_manifest() writes its attributes in double quotes.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Builds the publisher in one pass over the parsed tree. The order matters: strings come first
// because every message refers to them, and channels, opcodes and templates come before the
// events, which look them up by name. Returns null for malformed XML, another root element, a
// missing events section, no matching provider or a bad GUID.
std::shared_ptr<Publisher> read_manifest(const std::string& xml, const std::u16string& wanted) {
    XmlNode root;
    if (!XmlReader(xml).read(&root) || root.name != "instrumentationManifest")
        return nullptr;
    // Gathers the string tables of all resources elements into one map. When an id occurs more
    // than once, the later value replaces the earlier one.
    std::map<std::string, std::string> strings;
    if (const XmlNode* loc = root.child("localization"))
        for (const auto& res : loc->children)
            if (res.name == "resources")
                if (const XmlNode* table = res.child("stringTable"))
                    for (const auto& s : table->children)
                        if (s.name == "string")
                            strings[s.attr("id")] = s.attr("value");
    // Resolves a string reference. The prefix has 9 characters and the closing bracket is one
    // more, so "$(string.Foo)" with 13 characters gives substr(9, 3), which is "Foo". Other forms
    // and unknown ids return false and leave the output as it was.
    auto text = [&](const std::string& ref, std::u16string* out) {
        if (ref.size() < 10 || ref.compare(0, 9, "$(string.") != 0 || ref.back() != ')')
            return false;
        auto it = strings.find(ref.substr(9, ref.size() - 10));
        if (it == strings.end())
            return false;
        *out = winplat::to_utf16(it->second);
        return true;
    };
    const XmlNode* inst = root.child("instrumentation");
    const XmlNode* events = inst ? inst->child("events") : nullptr;
    if (!events)
        return nullptr;
    for (const auto& prov : events->children) {
        // The provider's name has to match exactly, including case.
        if (prov.name != "provider" || winplat::to_utf16(prov.attr("name")) != wanted)
            continue;
        auto p = std::make_shared<Publisher>();
        // A bad GUID on the matching provider ends the whole search. Later providers are not
        // tried.
        if (!parse_guid(prov.attr("guid"), &p->guid))
            return nullptr;
        p->resource_file = winplat::to_utf16(prov.attr("resourceFileName"));
        p->message_file = winplat::to_utf16(prov.attr("messageFileName"));
        // Scratch text that text() fills for each message in turn. It still holds the previous
        // message after a failed call, so it is read only when text() returned true.
        std::u16string m;
        if (text(prov.attr("message"), &m)) {
            p->message = 0x90000001;
            p->messages[p->message] = m;
        }
        std::map<std::string, DWORD> channel_ids; // chid -> value
        if (const XmlNode* chs = prov.child("channels"))
            for (const auto& c : chs->children) {
                Channel ch;
                ch.path = winplat::to_utf16(c.attr("name"));
                if (c.name == "importChannel") {
                    ch.flags = EvtChannelReferenceImported;
                    ch.id = imported_channel_value(c.attr("name"));
                } else if (c.name == "channel") {
                    // A channel without a value gets 16 plus the number of channels already
                    // stored, and imported ones count too. With one imported channel before it,
                    // the first such channel gets 17.
                    ch.id = c.has("value") ? number(c.attr("value"))
                                           : static_cast<DWORD>(16 + p->channels.size());
                } else {
                    // Skipped before anything is stored, so foreign elements do not shift the
                    // numbering of the channels after them.
                    continue;
                }
                if (text(c.attr("message"), &m)) {
                    // The channel is not in the vector yet, so the size is its own index. The
                    // first channel gets 0x90000002, next to the publisher's 0x90000001, and a
                    // channel without a message still uses up its number.
                    ch.message = 0x90000002 + static_cast<DWORD>(p->channels.size());
                    p->messages[ch.message] = m;
                }
                // Events refer to a channel by its chid, or by its name when it has none. This map
                // must use the same key as their channel attribute.
                channel_ids[c.has("chid") ? c.attr("chid") : c.attr("name")] = ch.id;
                p->channels.push_back(ch);
            }
        std::map<std::string, DWORD> opcode_values;
        if (const XmlNode* ops = prov.child("opcodes"))
            for (const auto& o : ops->children) {
                if (o.name != "opcode")
                    continue;
                Opcode op;
                op.name = winplat::to_utf16(o.attr("name"));
                op.value = number(o.attr("value"));
                if (text(o.attr("message"), &m)) {
                    // Puts the opcode's value in the upper half of the ID, below the leading 3:
                    // value 11 gives 0x300B0000. EvtGetObjectArrayProperty() packs value and task
                    // in the same way.
                    op.message = 0x30000000 | (op.value << 16) | op.task;
                    p->messages[op.message] = m;
                }
                opcode_values[o.attr("name")] = op.value;
                p->opcodes.push_back(op);
            }
        std::map<std::string, std::string> templates; // tid -> XML
        if (const XmlNode* ts = prov.child("templates"))
            for (const auto& t : ts->children) {
                if (t.name != "template")
                    continue;
                // The template is written anew from the parsed nodes, since the reader keeps no
                // source text. Only data elements and the attributes named below survive, and the
                // values are escaped again because the reader had decoded them.
                std::string x =
                    "<template xmlns=\"http://schemas.microsoft.com/win/2004/08/events\">";
                for (const auto& d : t.children) {
                    if (d.name != "data")
                        continue;
                    x += "<data name=\"" + xml_escape(d.attr("name")) + "\" inType=\"" +
                         xml_escape(d.attr("inType")) + "\"";
                    // Optional attributes are written only if the manifest has them. has() is
                    // needed here because attr() would turn a missing one into an empty one.
                    for (const char* a : {"outType", "length", "count"})
                        if (d.has(a))
                            x += std::string(" ") + a + "=\"" + xml_escape(d.attr(a)) + "\"";
                    x += "/>";
                }
                templates[t.attr("tid")] = x + "</template>";
            }
        if (const XmlNode* evs = prov.child("events"))
            for (const auto& e : evs->children) {
                if (e.name != "event")
                    continue;
                Event ev;
                ev.id = number(e.attr("value"));
                ev.version = number(e.attr("version"));
                // A channel that is not in the map leaves the event's value at 0.
                if (auto it = channel_ids.find(e.attr("channel")); it != channel_ids.end())
                    ev.channel = it->second;
                DWORD v;
                if (system_value(e.attr("level"), &v))
                    ev.level = v;
                // The publisher's own opcodes are tried first, so a manifest entry takes
                // precedence over a system name. If neither knows the name, the opcode stays 0.
                const std::string op = e.attr("opcode");
                if (auto it = opcode_values.find(op); it != opcode_values.end())
                    ev.opcode = it->second;
                else if (system_value(op, &v))
                    ev.opcode = v;
                if (auto it = templates.find(e.attr("template")); it != templates.end())
                    ev.template_xml = winplat::to_utf16(it->second);
                if (text(e.attr("message"), &m)) {
                    // The event's ID fills the low bits: event 1000, or 0x3E8, gets message
                    // 0xB00003E8. The version takes no part in it.
                    ev.message = 0xB0000000 | ev.id;
                    p->messages[ev.message] = m;
                }
                p->events.push_back(ev);
            }
        return p;
    }
    return nullptr;
}

// --- Handles.
enum class Kind { publisher, channels, opcodes, event_enum, event };
struct Object {
    Kind kind;
    // Each handle holds its own share of the publisher, so array, enumeration and event handles go
    // on working after the publisher's handle is closed. The data is not changed once
    // read_manifest() has returned, so reading it needs no lock.
    std::shared_ptr<Publisher> publisher;
    size_t index = 0; // the enumeration's next event, or the event's own
};

// Guards the set below and the moving index of enumerations.
std::mutex g_lock;
// The handles that are open now. A handle is the object's address, and this set is how a live one
// is told from a stale or foreign value.
std::set<Object*> g_objects;

// Registers the new object before its address is handed out, so that object() and EvtClose() know
// it. The receiver owns the handle and has to close it.
EVT_HANDLE make(Kind k, std::shared_ptr<Publisher> p, size_t index = 0) {
    auto* o = new Object{k, std::move(p), index};
    std::lock_guard<std::mutex> g(g_lock);
    g_objects.insert(o);
    return o;
}

Object* object(EVT_HANDLE h, Kind k) {
    std::lock_guard<std::mutex> g(g_lock);
    auto* o = static_cast<Object*>(h);
    // Membership is tested first, and the short circuit keeps kind from being read through a
    // pointer that is not in the set. The returned object lasts only until its handle is closed.
    if (!g_objects.count(o) || o->kind != k) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return o;
}

// Fills one variant, with any text or GUID it points to stored behind it in the buffer.
class VariantOut {
public:
    VariantOut(DWORD size, PEVT_VARIANT buffer, PDWORD used)
        : size_(size), buffer_(buffer), used_(used) {}

    BOOL u32(DWORD type, UINT32 v) {
        return put(type, 0, [&](EVT_VARIANT* x, UCHAR*) { x->UInt32Val = v; });
    }
    BOOL u64(DWORD type, UINT64 v) {
        return put(type, 0, [&](EVT_VARIANT* x, UCHAR*) { x->UInt64Val = v; });
    }
    BOOL handle(EVT_HANDLE h) {
        // If the variant does not fit, the caller never gets to see the handle, so it is closed
        // here to avoid a leak. That includes calls made just to learn the size. A successful
        // EvtClose() sets no error, so the one from put() stands.
        if (!put(EvtVarTypeEvtHandle, 0, [&](EVT_VARIANT* x, UCHAR*) { x->EvtHandleVal = h; })) {
            EvtClose(h);
            return FALSE;
        }
        return TRUE;
    }
    BOOL string(const std::u16string& s) {
        if (s.empty())
            return put(EvtVarTypeNull, 0, [](EVT_VARIANT*, UCHAR*) {});
        // Size in bytes, with the terminating zero: "abc" needs 4 characters, or 8 bytes, behind
        // the variant.
        const DWORD n = static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR));
        return put(EvtVarTypeString, n, [&](EVT_VARIANT* x, UCHAR* extra) {
            memcpy(extra, s.c_str(), n);
            // Points into the caller's own buffer. The string lives as long as that buffer, and
            // the pointer does not follow if the bytes are copied elsewhere.
            x->StringVal = reinterpret_cast<LPCWSTR>(extra);
        });
    }
    BOOL guid(const GUID& g) {
        return put(EvtVarTypeGuid, sizeof(GUID), [&](EVT_VARIANT* x, UCHAR* extra) {
            memcpy(extra, &g, sizeof g);
            x->GuidVal = reinterpret_cast<GUID*>(extra);
        });
    }

private:
    // All results go through here. The needed size is reported before the check, so a call with a
    // null buffer fails with ERROR_INSUFFICIENT_BUFFER but still tells the caller how much to
    // allocate. Nothing is written to the buffer unless everything fits.
    template <class F>
    BOOL put(DWORD type, DWORD extra, F&& fill) {
        const DWORD need = static_cast<DWORD>(sizeof(EVT_VARIANT)) + extra;
        if (used_)
            *used_ = need;
        if (!buffer_ || size_ < need) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        memset(buffer_, 0, sizeof(EVT_VARIANT));
        buffer_->Type = type;
        buffer_->Count = 0;
        // The second argument is the first byte behind the variant. The size check above has made
        // sure that the extra bytes are there.
        fill(buffer_, reinterpret_cast<UCHAR*>(buffer_ + 1));
        return TRUE;
    }

    DWORD size_;
    PEVT_VARIANT buffer_;
    PDWORD used_;
};

// Ignores case for the letters a to z only, by moving them 32 down to their capitals. Other
// characters have to be identical.
bool same_text(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

std::u16string reg_text(HKEY key, LPCWSTR name) {
    DWORD type = 0, bytes = 0;
    // The first call asks only for type and size. Values that are not text, or are too short for
    // one character, count as missing.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || bytes < sizeof(WCHAR))
        return {};
    std::u16string v(bytes / sizeof(WCHAR), u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(v.data()), &bytes) !=
        ERROR_SUCCESS)
        return {};
    // Stored strings usually include their terminator in the size. Without this trimming, "App"
    // would have four characters and same_text() would reject it on length alone.
    while (!v.empty() && v.back() == 0)
        v.pop_back();
    return v;
}

// The image that the publisher's registration names.
std::u16string registered_image(const std::u16string& publisher) {
    HKEY root;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      reinterpret_cast<LPCWSTR>(
                          u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers"),
                      0, KEY_READ, &root) != ERROR_SUCCESS)
        return {};
    std::u16string image;
    // Walks the publishers' subkeys and compares each one's default value, which holds the
    // publisher's name. The loop ends at the first match that also names an image. A match without
    // one does not stop the search.
    for (DWORD i = 0; image.empty(); ++i) {
        WCHAR sub[128];
        // Has to be set again in each round, because RegEnumKeyExW replaces it with the length of
        // the name it found.
        DWORD n = 128;
        if (RegEnumKeyExW(root, i, sub, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY key;
        if (RegOpenKeyExW(root, sub, 0, KEY_READ, &key) != ERROR_SUCCESS)
            continue;
        if (same_text(reg_text(key, nullptr), publisher))
            image = reg_text(key, reinterpret_cast<LPCWSTR>(u"ResourceFileName"));
        RegCloseKey(key);
    }
    RegCloseKey(root);
    return image;
}

} // namespace

extern "C" {

EVT_HANDLE WINAPI EvtOpenPublisherMetadata(EVT_HANDLE Session, LPCWSTR PublisherId,
                                           LPCWSTR LogFilePath, LCID, DWORD Flags) {
    DWORD e;
    if (winplat::take_injected_failure("EvtOpenPublisherMetadata", &e))
        return nullptr;
    // Only local, registered publishers are served: a session, a log file path or any flag is
    // refused.
    if (Session || LogFilePath || Flags || !PublisherId || !*PublisherId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::u16string name(reinterpret_cast<const char16_t*>(PublisherId));
    const std::u16string image = registered_image(name);
    if (image.empty()) {
        SetLastError(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
        return nullptr;
    }
    HMODULE module =
        LoadLibraryExW(reinterpret_cast<LPCWSTR>(image.c_str()), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        SetLastError(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
        return nullptr;
    }
    std::string xml;
    if (HRSRC r = FindResourceW(module, MAKEINTRESOURCEW(1),
                                reinterpret_cast<LPCWSTR>(u"WEVT_TEMPLATE"))) {
        const auto* data = static_cast<const char*>(LockResource(LoadResource(module, r)));
        // Copies the resource, because the data lies inside the module and is gone once
        // FreeLibrary() below unloads it.
        if (data)
            xml.assign(data, SizeofResource(module, r));
    }
    FreeLibrary(module);
    // An absent resource, an unreadable manifest and one without this provider all end in the same
    // error.
    std::shared_ptr<Publisher> p = xml.empty() ? nullptr : read_manifest(xml, name);
    if (!p) {
        SetLastError(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
        return nullptr;
    }
    return make(Kind::publisher, std::move(p));
}

BOOL WINAPI EvtGetPublisherMetadataProperty(EVT_HANDLE PublisherMetadata,
                                            EVT_PUBLISHER_METADATA_PROPERTY_ID PropertyId, DWORD,
                                            DWORD BufferSize, PEVT_VARIANT Buffer,
                                            PDWORD BufferUsed) {
    Object* o = object(PublisherMetadata, Kind::publisher);
    if (!o)
        return FALSE;
    VariantOut out(BufferSize, Buffer, BufferUsed);
    const Publisher& p = *o->publisher;
    switch (PropertyId) {
    case EvtPublisherMetadataPublisherGuid:
        return out.guid(p.guid);
    case EvtPublisherMetadataResourceFilePath:
        return out.string(p.resource_file);
    case EvtPublisherMetadataMessageFilePath:
        return out.string(p.message_file);
    case EvtPublisherMetadataPublisherMessageID:
        return out.u32(EvtVarTypeUInt32, p.message);
    case EvtPublisherMetadataChannelReferences:
        // Every query creates a new array handle, which the caller closes separately from the
        // publisher's.
        return out.handle(make(Kind::channels, o->publisher));
    case EvtPublisherMetadataOpcodes:
        return out.handle(make(Kind::opcodes, o->publisher));
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL WINAPI EvtGetObjectArraySize(EVT_OBJECT_ARRAY_PROPERTY_HANDLE ObjectArray,
                                  PDWORD ObjectArraySize) {
    // The handle may be of either array kind, so both are tried. A miss on the first sets the last
    // error even if the second succeeds, so only the return value tells the outcome.
    Object* o = object(ObjectArray, Kind::channels);
    if (!o) {
        o = object(ObjectArray, Kind::opcodes);
        if (!o)
            return FALSE;
    }
    if (!ObjectArraySize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ObjectArraySize = static_cast<DWORD>(o->kind == Kind::channels ? o->publisher->channels.size()
                                                                    : o->publisher->opcodes.size());
    return TRUE;
}

BOOL WINAPI EvtGetObjectArrayProperty(EVT_OBJECT_ARRAY_PROPERTY_HANDLE ObjectArray,
                                      DWORD PropertyId, DWORD ArrayIndex, DWORD, DWORD BufferSize,
                                      PEVT_VARIANT Buffer, PDWORD BufferUsed) {
    DWORD count = 0;
    // Also checks the handle: success means that it is a live channel or opcode array, which the
    // plain cast further down relies on.
    if (!EvtGetObjectArraySize(ObjectArray, &count))
        return FALSE;
    if (ArrayIndex >= count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const Object* o = static_cast<Object*>(ObjectArray);
    VariantOut out(BufferSize, Buffer, BufferUsed);
    if (o->kind == Kind::channels) {
        const Channel& c = o->publisher->channels[ArrayIndex];
        switch (PropertyId) {
        case EvtPublisherMetadataChannelReferencePath:
            return out.string(c.path);
        case EvtPublisherMetadataChannelReferenceIndex:
            return out.u32(EvtVarTypeUInt32, ArrayIndex);
        case EvtPublisherMetadataChannelReferenceID:
            return out.u32(EvtVarTypeUInt32, c.id);
        case EvtPublisherMetadataChannelReferenceFlags:
            return out.u32(EvtVarTypeUInt32, c.flags);
        case EvtPublisherMetadataChannelReferenceMessageID:
            return out.u32(EvtVarTypeUInt32, c.message);
        default:
            break;
        }
    } else {
        const Opcode& op = o->publisher->opcodes[ArrayIndex];
        switch (PropertyId) {
        case EvtPublisherMetadataOpcodeName:
            return out.string(op.name);
        case EvtPublisherMetadataOpcodeValue:
            // Value in the high word and task in the low word, so value 11 with task 0 is reported
            // as 0x000B0000.
            return out.u32(EvtVarTypeUInt32, (op.value << 16) | op.task);
        case EvtPublisherMetadataOpcodeMessageID:
            return out.u32(EvtVarTypeUInt32, op.message);
        default:
            break;
        }
    }
    // Reached when the property does not belong to this kind of array.
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

EVT_HANDLE WINAPI EvtOpenEventMetadataEnum(EVT_HANDLE PublisherMetadata, DWORD Flags) {
    Object* o = object(PublisherMetadata, Kind::publisher);
    if (!o)
        return nullptr;
    if (Flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Each enumeration starts at index 0 and has its own position, so several can run over one
    // publisher.
    return make(Kind::event_enum, o->publisher);
}

EVT_HANDLE WINAPI EvtNextEventMetadata(EVT_HANDLE EventMetadataEnum, DWORD Flags) {
    Object* o = object(EventMetadataEnum, Kind::event_enum);
    if (!o)
        return nullptr;
    if (Flags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t index;
    {
        // Reading and advancing are one step under the lock, so two threads that share an
        // enumeration get different events. The index stops at the end, and further calls keep
        // returning ERROR_NO_MORE_ITEMS.
        std::lock_guard<std::mutex> g(g_lock);
        index = o->index;
        if (index < o->publisher->events.size())
            ++o->index;
    }
    if (index >= o->publisher->events.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    return make(Kind::event, o->publisher, index);
}

BOOL WINAPI EvtGetEventMetadataProperty(EVT_HANDLE EventMetadata,
                                        EVT_EVENT_METADATA_PROPERTY_ID PropertyId, DWORD,
                                        DWORD BufferSize, PEVT_VARIANT Buffer, PDWORD BufferUsed) {
    Object* o = object(EventMetadata, Kind::event);
    if (!o)
        return FALSE;
    // The index was checked by EvtNextEventMetadata() when it made this handle, and the events do
    // not change afterwards.
    const Event& e = o->publisher->events[o->index];
    VariantOut out(BufferSize, Buffer, BufferUsed);
    switch (PropertyId) {
    case EventMetadataEventID:
        return out.u32(EvtVarTypeUInt32, e.id);
    case EventMetadataEventVersion:
        return out.u32(EvtVarTypeUInt32, e.version);
    case EventMetadataEventChannel:
        return out.u32(EvtVarTypeUInt32, e.channel);
    case EventMetadataEventLevel:
        return out.u32(EvtVarTypeUInt32, e.level);
    case EventMetadataEventOpcode:
        return out.u32(EvtVarTypeUInt32, e.opcode);
    case EventMetadataEventTask:
        return out.u32(EvtVarTypeUInt32, e.task);
    case EventMetadataEventKeyword:
        return out.u64(EvtVarTypeHexInt64, e.keyword);
    case EventMetadataEventMessageID:
        return out.u32(EvtVarTypeUInt32, e.message);
    case EventMetadataEventTemplate:
        return out.string(e.template_xml);
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

BOOL WINAPI EvtFormatMessage(EVT_HANDLE PublisherMetadata, EVT_HANDLE Event, DWORD MessageId,
                             DWORD ValueCount, PEVT_VARIANT, DWORD Flags, DWORD BufferSize,
                             LPWSTR Buffer, PDWORD BufferUsed) {
    Object* o = object(PublisherMetadata, Kind::publisher);
    if (!o)
        return FALSE;
    // Only lookup by message ID is supported, without an event or insert values. The text comes
    // back as the manifest has it.
    if (Event || ValueCount || Flags != EvtFormatMessageId || !BufferUsed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto it = o->publisher->messages.find(MessageId);
    if (it == o->publisher->messages.end()) {
        SetLastError(ERROR_EVT_MESSAGE_ID_NOT_FOUND);
        return FALSE;
    }
    // Sizes here count characters with the terminator, not bytes as in VariantOut: "Hello" reports
    // 6. The size is stored before the buffer is checked, so a first call with a null buffer can
    // ask for it.
    const std::u16string& m = it->second;
    *BufferUsed = static_cast<DWORD>(m.size() + 1);
    if (!Buffer || BufferSize < m.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(Buffer, m.c_str(), (m.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI EvtClose(EVT_HANDLE Object) {
    std::lock_guard<std::mutex> g(g_lock);
    // The parameter hides the type of the same name, hence the leading colons.
    auto* o = static_cast<::Object*>(Object);
    // Erasing comes before deleting, so closing a handle twice finds nothing the second time and
    // fails instead of freeing the object again.
    if (!g_objects.erase(o)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Gives up this handle's share of the publisher. The manifest data is freed along with the
    // last handle that refers to it.
    delete o;
    return TRUE;
}

} // extern "C"
