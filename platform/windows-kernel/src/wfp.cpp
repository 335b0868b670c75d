// The filtering engine of the stand-in: management objects kept by key in sessions and
// transactions, run-time callout registrations, and the simulator's flows, which carry
// the flow contexts that callouts associate with them.
#include "internal.h"
#include "winkplat_test.h"

#include "winplat_handle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using namespace winkplat::detail;
using winkplat::test::wfp_object;

// Keeps a filtering engine in memory and runs a driver's callouts against simulated flows.
// Management calls add providers, sublayers, callouts and filters to one list on behalf of a
// session, with a log that lets a transaction be undone. Registrations hold the driver's functions
// separately and meet the filters by callout key in run_layer. That function copies what it needs
// under the engine lock, calls the driver unlocked, and then releases the registrations it had
// marked as busy. A filter needs its sublayer first, and its callout and provider too if it names
// them; establish_flow and end_flow frame a flow's life.
#define KEYDEF(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                                    \
    const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
KEYDEF(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, 0xaf80470a, 0x5596, 0x4c13, 0x99, 0x92, 0x53, 0x9e, 0x6f,
       0xe5, 0x79, 0x67);
KEYDEF(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, 0x7021d2b3, 0xdfa4, 0x406e, 0xaf, 0xeb, 0x6a, 0xfa, 0xf7,
       0xe7, 0x0e, 0xfd);
KEYDEF(FWPM_LAYER_OUTBOUND_IPPACKET_V4, 0x1e5c9fae, 0x8a84, 0x4135, 0xa3, 0x31, 0x95, 0x0b, 0x54,
       0x22, 0x9e, 0xcd);
KEYDEF(FWPM_LAYER_OUTBOUND_IPPACKET_V6, 0xa3b3ab6b, 0x3564, 0x488c, 0x91, 0x17, 0xf3, 0x4e, 0x82,
       0x14, 0x27, 0x63);
KEYDEF(FWPM_LAYER_INBOUND_TRANSPORT_V4, 0x5926dfc8, 0xe3cf, 0x4426, 0xa2, 0x83, 0xdc, 0x39, 0x3f,
       0x5d, 0x0f, 0x9d);
KEYDEF(FWPM_LAYER_INBOUND_TRANSPORT_V6, 0x634a869f, 0xfc23, 0x4b90, 0xb0, 0xc1, 0xbf, 0x62, 0x0a,
       0x36, 0xae, 0x6f);
KEYDEF(FWPM_LAYER_OUTBOUND_TRANSPORT_V4, 0x09e61aea, 0xd214, 0x46e2, 0x9b, 0x21, 0xb2, 0x6b, 0x0b,
       0x2f, 0x28, 0xc8);
KEYDEF(FWPM_LAYER_OUTBOUND_TRANSPORT_V6, 0xe1735bde, 0x013f, 0x4655, 0xb3, 0x51, 0xa4, 0x9e, 0x15,
       0x76, 0x2d, 0xf0);
KEYDEF(FWPM_LAYER_ALE_BIND_REDIRECT_V4, 0x66978cad, 0xc704, 0x42ac, 0x86, 0xac, 0x7c, 0x1a, 0x23,
       0x1b, 0xd2, 0x53);
KEYDEF(FWPM_LAYER_ALE_BIND_REDIRECT_V6, 0xbef02c9c, 0x606b, 0x4536, 0x8c, 0x26, 0x1c, 0x2f, 0xc7,
       0xb6, 0x31, 0xd4);
KEYDEF(FWPM_LAYER_ALE_CONNECT_REDIRECT_V4, 0xc6e63c8c, 0xb784, 0x4562, 0xaa, 0x7d, 0x0a, 0x67, 0xcf,
       0xca, 0xf9, 0xa3);
KEYDEF(FWPM_LAYER_ALE_CONNECT_REDIRECT_V6, 0x587e54a7, 0x8046, 0x42ba, 0xa0, 0xaa, 0xb7, 0x16, 0x25,
       0x0f, 0xc7, 0xfd);
KEYDEF(FWPM_CONDITION_IP_PROTOCOL, 0x3971ef2b, 0x623e, 0x4f9a, 0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06,
       0xb9, 0xa7);

namespace {

// Ties the GUID that management calls use for a layer to the number that run-time calls use.
struct layer_info {
    const GUID* key;
    UINT16 id;
    UINT16 family;
    int direction; // 0 outbound, 1 inbound, 2 none
};
// A layer missing here is refused by FwpmCalloutAdd0 and FwpmFilterAdd0 and has no result in the
// two lookups below.
const layer_info kLayers[] = {
    {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, AF_INET, 2},
    {&FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6, AF_INET6, 2},
    {&FWPM_LAYER_OUTBOUND_IPPACKET_V4, FWPS_LAYER_OUTBOUND_IPPACKET_V4, AF_INET, 0},
    {&FWPM_LAYER_OUTBOUND_IPPACKET_V6, FWPS_LAYER_OUTBOUND_IPPACKET_V6, AF_INET6, 0},
    {&FWPM_LAYER_INBOUND_TRANSPORT_V4, FWPS_LAYER_INBOUND_TRANSPORT_V4, AF_INET, 1},
    {&FWPM_LAYER_INBOUND_TRANSPORT_V6, FWPS_LAYER_INBOUND_TRANSPORT_V6, AF_INET6, 1},
    {&FWPM_LAYER_OUTBOUND_TRANSPORT_V4, FWPS_LAYER_OUTBOUND_TRANSPORT_V4, AF_INET, 0},
    {&FWPM_LAYER_OUTBOUND_TRANSPORT_V6, FWPS_LAYER_OUTBOUND_TRANSPORT_V6, AF_INET6, 0},
    {&FWPM_LAYER_ALE_BIND_REDIRECT_V4, FWPS_LAYER_ALE_BIND_REDIRECT_V4, AF_INET, 0},
    {&FWPM_LAYER_ALE_BIND_REDIRECT_V6, FWPS_LAYER_ALE_BIND_REDIRECT_V6, AF_INET6, 0},
    {&FWPM_LAYER_ALE_CONNECT_REDIRECT_V4, FWPS_LAYER_ALE_CONNECT_REDIRECT_V4, AF_INET, 0},
    {&FWPM_LAYER_ALE_CONNECT_REDIRECT_V6, FWPS_LAYER_ALE_CONNECT_REDIRECT_V6, AF_INET6, 0},
};
const layer_info* layer_by_id(UINT16 id) {
    for (const auto& l : kLayers)
        if (l.id == id)
            return &l;
    return nullptr;
}
const layer_info* layer_by_key(const GUID& key) {
    for (const auto& l : kLayers)
        if (*l.key == key)
            return &l;
    return nullptr;
}

struct session_rec;

// A management object held by value, so the transaction log can keep a full copy. filter_id stays
// 0 for kinds other than filters.
struct object_rec {
    wfp_object info;
    UINT64 filter_id = 0;
    // Compared by address in FwpmEngineClose0 to find what goes away with its session.
    session_rec* owner = nullptr; // dynamic objects only
};

// One step of a transaction. A deletion needs the whole object in saved to bring it back; an
// addition is found again by kind and key.
struct txn_op {
    bool added; // true: undo by removing; false: undo by restoring
    object_rec saved;
};

// An open engine handle; the HANDLE is this record's address. The log is filled while in_txn is
// set.
struct session_rec {
    bool dynamic = false;
    bool in_txn = false;
    std::vector<txn_op> log;
};

// The driver's side of a callout: its functions and run-time id. The management object of the same
// key is a separate thing, and either can exist without the other.
struct registration {
    FWPS_CALLOUT3 callout;
    UINT32 id;
    // Raised and lowered by run_layer under the engine lock. FwpsCalloutUnregisterById0 waits for
    // 0, so the driver's code isn't unloaded under a running call.
    int active = 0; // classify calls in progress
};

struct flow_rec {
    winkplat::test::flow_spec shape;
    // One value for a pair, so a callout can hold separate contexts for the same flow at two
    // layers.
    std::map<std::pair<UINT16, UINT32>, UINT64> contexts; // (layer, callout id) -> context
};

// The whole state, behind one non-recursive mutex. Code that calls into the driver must release it
// first, because callouts call back into the engine.
struct engine {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::unique_ptr<session_rec>> sessions;
    std::vector<object_rec> objects;
    std::map<UINT32, registration> registrations;
    UINT32 next_callout = 100;
    UINT64 next_filter = 1000;
    // Starts above 0, which classify_call takes to mean no flow.
    UINT64 next_flow = 0x5000;
    // Counts filters added while the callout they name had no registration.
    size_t filters_without_callout = 0;
    std::map<UINT64, flow_rec> flows;
};
// Created on first use and not destroyed at exit, so a thread that still runs then finds a live
// engine.
engine& eng() {
    static engine* e = new engine;
    return *e;
}

std::u16string wtext(const WCHAR* s) {
    return s ? std::u16string(s) : std::u16string();
}

// Compares the handle with the open sessions and doesn't dereference it, so null or a closed
// handle gives null. The caller holds the lock.
session_rec* session_of(HANDLE h) {
    for (auto& s : eng().sessions)
        if (s.get() == h)
            return s.get();
    return nullptr;
}

// Kind is part of the identity: a callout and a sublayer may share a GUID. The result points into
// the vector and is good until the next insertion or erase; the caller holds the lock.
object_rec* find(const std::string& kind, const GUID& key) {
    for (auto& o : eng().objects)
        if (o.info.kind == kind && o.info.key == key)
            return &o;
    return nullptr;
}

// Common end of the add calls, which have already tested for duplicates and references. An object
// of a dynamic session gets that session as owner and goes when it closes; other objects have no
// owner and stay.
NTSTATUS add_object(HANDLE h, object_rec rec) {
    session_rec* s = session_of(h);
    if (!s)
        return STATUS_INVALID_HANDLE;
    rec.info.dynamic = s->dynamic;
    rec.owner = s->dynamic ? s : nullptr;
    // The object is in force at once, also inside a transaction: other sessions and run_layer see
    // it before the commit.
    eng().objects.push_back(rec);
    if (s->in_txn)
        s->log.push_back({true, rec});
    return STATUS_SUCCESS;
}

// Removes an object by kind and key, whichever session added it. The handle has to be open and
// decides whether the step is logged.
NTSTATUS delete_object(HANDLE h, const std::string& kind, const GUID& key) {
    session_rec* s = session_of(h);
    if (!s)
        return STATUS_INVALID_HANDLE;
    auto& v = eng().objects;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->info.kind == kind && it->info.key == key) {
            if (kind == "callout" || kind == "sublayer" || kind == "provider")
                for (auto& o : v) {
                    // A callout or sublayer can't go while a filter refers to it, so filters have
                    // to be deleted first.
                    if (o.info.kind == "filter" && ((kind == "callout" && o.info.callout == key) ||
                                                    (kind == "sublayer" && o.info.sublayer == key)))
                        return STATUS_FWP_IN_USE;
                }
            // The copy is taken before the erase, which destroys the object it came from.
            if (s->in_txn)
                s->log.push_back({false, *it});
            v.erase(it);
            return STATUS_SUCCESS;
        }
    return STATUS_FWP_NOT_FOUND;
}

// Goes through the log backwards, which matters when steps touch the same key. After adding X and
// deleting it again, the reverse order restores X and then removes it, leaving nothing; going
// forwards would find no X to remove and then bring it back.
void undo(session_rec* s) {
    auto& v = eng().objects;
    for (auto it = s->log.rbegin(); it != s->log.rend(); ++it) {
        if (it->added) {
            for (auto o = v.begin(); o != v.end(); ++o)
                if (o->info.kind == it->saved.info.kind && o->info.key == it->saved.info.key) {
                    v.erase(o);
                    break;
                }
        } else {
            v.push_back(it->saved);
        }
    }
    s->log.clear();
}

// Returns STATUS_SUCCESS, which is 0, when no failure is planned, so callers can test the result
// directly as a condition.
NTSTATUS injected(const char* fn) {
    DWORD e;
    return winplat::take_injected_failure(fn, &e) ? static_cast<NTSTATUS>(e) : STATUS_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------
// Management
NTSTATUS FwpmEngineOpen0(const WCHAR*, UINT32 authn, void*, const FWPM_SESSION0* session,
                         HANDLE* engine_handle) {
    if (NTSTATUS s = injected("FwpmEngineOpen0"))
        return s;
    // One authentication service is accepted, and the handle output is required.
    if (authn != RPC_C_AUTHN_WINNT || !engine_handle)
        return STATUS_FWP_INVALID_PARAMETER;
    std::lock_guard<std::mutex> g(eng().lock);
    auto s = std::make_unique<session_rec>();
    // A null session means the defaults, and so a session that is not dynamic.
    s->dynamic = session && (session->flags & FWPM_SESSION_FLAG_DYNAMIC);
    *engine_handle = s.get();
    // Moving the pointer or growing the vector leaves the record where it is, so the handle stays
    // good.
    eng().sessions.push_back(std::move(s));
    return STATUS_SUCCESS;
}

NTSTATUS FwpmEngineClose0(HANDLE h) {
    std::lock_guard<std::mutex> g(eng().lock);
    session_rec* s = session_of(h);
    if (!s)
        return STATUS_INVALID_HANDLE;
    // An open transaction is undone before the owned objects are removed. Undoing may restore
    // dynamic objects of this session; in the other order they would stay behind with an owner
    // that no longer exists.
    if (s->in_txn)
        undo(s);
    auto& v = eng().objects;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const object_rec& o) { return o.owner == s; }),
            v.end());
    auto& ss = eng().sessions;
    // Frees the session, so it comes after the last use of s.
    ss.erase(std::remove_if(ss.begin(), ss.end(), [&](auto& p) { return p.get() == s; }), ss.end());
    return STATUS_SUCCESS;
}

// Starts the undo log. The engine lock is not held for the length of the transaction, so other
// sessions can go on making changes meanwhile.
NTSTATUS FwpmTransactionBegin0(HANDLE h, UINT32) {
    if (NTSTATUS st = injected("FwpmTransactionBegin0"))
        return st;
    std::lock_guard<std::mutex> g(eng().lock);
    session_rec* s = session_of(h);
    if (!s)
        return STATUS_INVALID_HANDLE;
    // Transactions don't nest within a session.
    if (s->in_txn)
        return STATUS_FWP_TXN_IN_PROGRESS;
    s->in_txn = true;
    s->log.clear();
    return STATUS_SUCCESS;
}

NTSTATUS FwpmTransactionCommit0(HANDLE h) {
    // Taken up front but applied after the handle and state checks, so a planned failure is used
    // up even if the call is refused for another reason.
    NTSTATUS fail = injected("FwpmTransactionCommit0");
    std::lock_guard<std::mutex> g(eng().lock);
    session_rec* s = session_of(h);
    if (!s)
        return STATUS_INVALID_HANDLE;
    if (!s->in_txn)
        return STATUS_FWP_NO_TXN_IN_PROGRESS;
    // A failed commit undoes the changes and also ends the transaction, so a following
    // FwpmTransactionAbort0 gets STATUS_FWP_NO_TXN_IN_PROGRESS.
    if (fail) {
        undo(s);
        s->in_txn = false;
        return fail;
    }
    // The changes are already in the object list; committing means dropping the means to undo
    // them.
    s->in_txn = false;
    s->log.clear();
    return STATUS_SUCCESS;
}

// Puts back what the transaction changed and leaves the session open for a new one.
NTSTATUS FwpmTransactionAbort0(HANDLE h) {
    std::lock_guard<std::mutex> g(eng().lock);
    session_rec* s = session_of(h);
    if (!s)
        return STATUS_INVALID_HANDLE;
    if (!s->in_txn)
        return STATUS_FWP_NO_TXN_IN_PROGRESS;
    undo(s);
    s->in_txn = false;
    return STATUS_SUCCESS;
}

// Copies the names and other strings, so the driver's structure may go after the call. The
// duplicate test comes first, and a bad engine handle is noticed in add_object.
NTSTATUS FwpmProviderAdd0(HANDLE h, const FWPM_PROVIDER0* p, void*) {
    if (NTSTATUS s = injected("FwpmProviderAdd0"))
        return s;
    std::lock_guard<std::mutex> g(eng().lock);
    if (find("provider", p->providerKey))
        return STATUS_FWP_ALREADY_EXISTS;
    object_rec r;
    r.info.kind = "provider";
    r.info.key = p->providerKey;
    r.info.name = wtext(p->displayData.name);
    r.info.description = wtext(p->displayData.description);
    r.info.service_name = wtext(p->serviceName);
    r.info.flags = p->flags;
    return add_object(h, r);
}

NTSTATUS FwpmSubLayerAdd0(HANDLE h, const FWPM_SUBLAYER0* p, void*) {
    if (NTSTATUS s = injected("FwpmSubLayerAdd0"))
        return s;
    std::lock_guard<std::mutex> g(eng().lock);
    if (find("sublayer", p->subLayerKey))
        return STATUS_FWP_ALREADY_EXISTS;
    // A provider is optional, but one that is named must exist already. The callout and filter
    // calls hold to the same rule.
    if (p->providerKey && !find("provider", *p->providerKey))
        return STATUS_FWP_PROVIDER_NOT_FOUND;
    object_rec r;
    r.info.kind = "sublayer";
    r.info.key = p->subLayerKey;
    r.info.name = wtext(p->displayData.name);
    r.info.description = wtext(p->displayData.description);
    r.info.flags = p->flags;
    r.info.weight = p->weight;
    if (p->providerKey)
        r.info.provider = *p->providerKey;
    return add_object(h, r);
}

// Adds the management object, which filters refer to by key. The function to call comes from
// FwpsCalloutRegister3, before or after this.
NTSTATUS FwpmCalloutAdd0(HANDLE h, const FWPM_CALLOUT0* p, void*, UINT32* id) {
    if (NTSTATUS s = injected("FwpmCalloutAdd0"))
        return s;
    std::lock_guard<std::mutex> g(eng().lock);
    if (find("callout", p->calloutKey))
        return STATUS_FWP_ALREADY_EXISTS;
    if (p->providerKey && !find("provider", *p->providerKey))
        return STATUS_FWP_PROVIDER_NOT_FOUND;
    if (!layer_by_key(p->applicableLayer))
        return STATUS_FWP_INVALID_PARAMETER;
    object_rec r;
    r.info.kind = "callout";
    r.info.key = p->calloutKey;
    r.info.layer = p->applicableLayer;
    r.info.name = wtext(p->displayData.name);
    r.info.description = wtext(p->displayData.description);
    r.info.flags = p->flags;
    if (p->providerKey)
        r.info.provider = *p->providerKey;
    if (id)
        *id = 0;
    return add_object(h, r);
}

// Checks what the filter refers to before it builds the object, so a refusal leaves the object
// list as it was.
NTSTATUS FwpmFilterAdd0(HANDLE h, const FWPM_FILTER0* p, void*, UINT64* id) {
    if (NTSTATUS s = injected("FwpmFilterAdd0"))
        return s;
    std::lock_guard<std::mutex> g(eng().lock);
    if (!layer_by_key(p->layerKey))
        return STATUS_FWP_INVALID_PARAMETER;
    if (!find("sublayer", p->subLayerKey))
        return STATUS_FWP_SUBLAYER_NOT_FOUND;
    if (p->providerKey && !find("provider", *p->providerKey))
        return STATUS_FWP_PROVIDER_NOT_FOUND;
    if (p->action.type & FWP_ACTION_FLAG_CALLOUT) {
        object_rec* c = find("callout", p->action.calloutKey);
        if (!c)
            return STATUS_FWP_CALLOUT_NOT_FOUND;
        // A callout belongs to one layer, and a filter at another layer can't use it.
        if (c->info.layer != p->layerKey)
            return STATUS_FWP_INVALID_PARAMETER;
    }
    static const GUID zero{};
    object_rec r;
    r.info.kind = "filter";
    r.info.key = p->filterKey;
    if (r.info.key == zero) { // the engine makes a key
        // The same counter value becomes the filter id below, so a first filter without a key of
        // its own gets Data1 1000 and id 1000. The counter rises with every filter built, which
        // keeps these keys apart.
        r.info.key.Data1 = static_cast<uint32_t>(eng().next_filter);
        r.info.key.Data4[7] = 0xF1;
    } else if (find("filter", p->filterKey)) {
        return STATUS_FWP_ALREADY_EXISTS;
    }
    r.info.layer = p->layerKey;
    r.info.sublayer = p->subLayerKey;
    r.info.action = p->action.type;
    if (p->action.type & FWP_ACTION_FLAG_CALLOUT)
        r.info.callout = p->action.calloutKey;
    r.info.name = wtext(p->displayData.name);
    r.info.description = wtext(p->displayData.description);
    r.info.flags = p->flags;
    if (p->providerKey)
        r.info.provider = *p->providerKey;
    // Keeps the field and its 8-bit value, which is enough for the protocol test in run_layer.
    for (UINT32 i = 0; i < p->numFilterConditions; ++i)
        r.info.conditions.push_back(
            {p->filterCondition[i].fieldKey, p->filterCondition[i].conditionValue.uint8});
    r.filter_id = eng().next_filter++;
    // Looks for the driver's registration, not the callout object tested above. Until there is
    // one, run_layer blocks traffic that matches this filter, and the counter lets a test notice
    // the wrong order.
    if (r.info.action & FWP_ACTION_FLAG_CALLOUT) {
        bool registered = false;
        for (auto& [rid, reg] : eng().registrations)
            registered |= reg.callout.calloutKey == r.info.callout;
        if (!registered)
            ++eng().filters_without_callout;
    }
    if (id)
        *id = r.filter_id;
    return add_object(h, r);
}

// Refused with STATUS_FWP_IN_USE while a filter still names the callout. The run-time registration
// is not touched.
NTSTATUS FwpmCalloutDeleteByKey0(HANDLE h, const GUID* key) {
    std::lock_guard<std::mutex> g(eng().lock);
    return delete_object(h, "callout", *key);
}
NTSTATUS FwpmSubLayerDeleteByKey0(HANDLE h, const GUID* key) {
    std::lock_guard<std::mutex> g(eng().lock);
    return delete_object(h, "sublayer", *key);
}
NTSTATUS FwpmProviderDeleteByKey0(HANDLE h, const GUID* key) {
    std::lock_guard<std::mutex> g(eng().lock);
    return delete_object(h, "provider", *key);
}
NTSTATUS FwpmFilterDeleteById0(HANDLE h, UINT64 id) {
    std::lock_guard<std::mutex> g(eng().lock);
    // The key passed on is a reference into the vector that delete_object erases from. That works
    // because it isn't read after the erase, and the loop is left at once.
    for (auto& o : eng().objects)
        if (o.info.kind == "filter" && o.filter_id == id)
            return delete_object(h, "filter", o.info.key);
    return STATUS_FWP_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// Run-time registrations and flow contexts
NTSTATUS FwpsCalloutRegister3(void* device, const FWPS_CALLOUT3* callout, UINT32* id) {
    if (NTSTATUS s = injected("FwpsCalloutRegister3"))
        return s;
    // flowDeleteFn may be null, which is why the code that removes contexts tests it before
    // calling.
    if (!device || !callout || !callout->classifyFn || !callout->notifyFn)
        return STATUS_FWP_NULL_POINTER;
    std::lock_guard<std::mutex> g(eng().lock);
    // One registration for a key, so run_layer finds at most one function for a filter.
    for (auto& [rid, r] : eng().registrations)
        if (r.callout.calloutKey == callout->calloutKey)
            return STATUS_FWP_ALREADY_EXISTS;
    UINT32 nid = eng().next_callout++;
    // The structure is copied; the driver need not keep its own.
    eng().registrations[nid] = registration{*callout, nid, 0};
    if (id)
        *id = nid;
    return STATUS_SUCCESS;
}

// Waits for running classify calls, takes the callout's contexts off the flows, drops the
// registration and then notifies the driver. It must not be called from the callout's own classify
// function, whose call would keep active above 0 and make the wait endless.
NTSTATUS FwpsCalloutUnregisterById0(UINT32 id) {
    std::vector<std::pair<FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0, std::pair<UINT16, UINT64>>> deletes;
    {
        std::unique_lock<std::mutex> lk(eng().lock);
        auto it = eng().registrations.find(id);
        if (it == eng().registrations.end())
            return STATUS_FWP_CALLOUT_NOT_FOUND;
        // The wait gives up the lock, so run_layer can lower the count. The iterator survives
        // changes to other entries because std::map doesn't move its nodes.
        eng().cv.wait(lk, [&] { return it->second.active == 0; });
        // Copied out, as the registration is gone by the time the notifications run.
        auto fn = it->second.callout.flowDeleteFn;
        for (auto& [fid, f] : eng().flows)
            for (auto c = f.contexts.begin(); c != f.contexts.end();)
                if (c->first.second == id) {
                    // Without a delete function the contexts are dropped silently, and the call
                    // returns STATUS_SUCCESS.
                    if (fn)
                        deletes.push_back({fn, {c->first.first, c->second}});
                    c = f.contexts.erase(c);
                } else {
                    ++c;
                }
        eng().registrations.erase(it);
    }
    // Runs unlocked so that the driver may call the engine from its notification.
    for (auto& [fn, lc] : deletes)
        fn(lc.first, id, lc.second);
    // STATUS_DEVICE_BUSY says that contexts had to be cleaned up. The registration is gone either
    // way, and a second call returns STATUS_FWP_CALLOUT_NOT_FOUND.
    return deletes.empty() ? STATUS_SUCCESS : STATUS_DEVICE_BUSY;
}

// Attaches the driver's value to a flow for one layer and one callout. The flow must exist and the
// callout must be registered.
NTSTATUS FwpsFlowAssociateContext0(UINT64 flow_id, UINT16 layer, UINT32 callout, UINT64 context) {
    if (NTSTATUS s = injected("FwpsFlowAssociateContext0"))
        return s;
    std::lock_guard<std::mutex> g(eng().lock);
    auto f = eng().flows.find(flow_id);
    if (f == eng().flows.end())
        return STATUS_INVALID_PARAMETER;
    if (!eng().registrations.count(callout))
        return STATUS_FWP_CALLOUT_NOT_FOUND;
    auto key = std::make_pair(layer, callout);
    // An existing context is kept, and the new one remains the caller's to free.
    // STATUS_OBJECT_NAME_EXISTS is an informational code that NT_SUCCESS accepts, so callers need
    // to compare with STATUS_SUCCESS.
    if (f->second.contexts.count(key))
        return STATUS_OBJECT_NAME_EXISTS;
    f->second.contexts[key] = context;
    return STATUS_SUCCESS;
}

// Detaches a context and hands it to the callout's delete function on this thread before
// returning. It is erased under the lock first, so two callers can't both pass it on.
NTSTATUS FwpsFlowRemoveContext0(UINT64 flow_id, UINT16 layer, UINT32 callout) {
    FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 fn = nullptr;
    UINT64 ctx = 0;
    {
        std::lock_guard<std::mutex> g(eng().lock);
        auto f = eng().flows.find(flow_id);
        if (f == eng().flows.end())
            return STATUS_NOT_FOUND;
        auto c = f->second.contexts.find({layer, callout});
        if (c == f->second.contexts.end())
            return STATUS_NOT_FOUND;
        ctx = c->second;
        f->second.contexts.erase(c);
        auto r = eng().registrations.find(callout);
        if (r != eng().registrations.end())
            fn = r->second.callout.flowDeleteFn;
    }
    if (fn)
        fn(layer, callout, ctx);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
namespace winkplat::detail {

// Arguments of one classification. The pointers are borrowed and must stay valid until run_layer
// returns.
struct classify_call {
    const layer_info* layer;
    FWPS_INCOMING_VALUES0* values;
    FWPS_INCOMING_METADATA_VALUES0* meta;
    void* layer_data;
    const void* classify_context;
    UINT64 flow_id; // 0: none
};
winkplat::test::classify_result run_layer(const classify_call& call);

winkplat::test::classify_result run_layer_by_id(UINT16 layer_id, FWPS_INCOMING_VALUES0* values,
                                                FWPS_INCOMING_METADATA_VALUES0* meta,
                                                void* layer_data, const void* classify_context,
                                                UINT64 flow_id) {
    // The id must be one from kLayers, because run_layer uses the layer without testing it for
    // null.
    classify_call call{layer_by_id(layer_id), values, meta, layer_data, classify_context, flow_id};
    return run_layer(call);
}

// Copies the flow's description under the lock; for an unknown flow it returns false and leaves
// *shape unchanged.
bool flow_spec_of(UINT64 flow_id, winkplat::test::flow_spec* shape) {
    std::lock_guard<std::mutex> g(eng().lock);
    auto f = eng().flows.find(flow_id);
    if (f == eng().flows.end())
        return false;
    *shape = f->second.shape;
    return true;
}

// Runs the layer's filters in order; a terminating callout filter whose callout is not
// registered blocks.
winkplat::test::classify_result run_layer(const classify_call& call) {
    winkplat::test::classify_result result;
    // What one filter needs, copied while the lock is held. The loop below can then run unlocked,
    // and filters added or deleted meanwhile don't affect this classification.
    struct step {
        UINT64 filter_id;
        UINT32 action;
        UINT32 callout_id;
        bool registered;
        UINT32 reg_flags;
        FWPS_CALLOUT_CLASSIFY_FN3 fn;
        UINT64 flow_context;
        bool has_context;
        std::vector<std::pair<GUID, UINT8>> conditions;
        UINT32 flags;
    };
    std::vector<step> steps;
    {
        std::lock_guard<std::mutex> g(eng().lock);
        for (auto& o : eng().objects) {
            if (o.info.kind != "filter" || o.info.layer != *call.layer->key)
                continue;
            step s{o.filter_id, o.info.action,     0,           false, 0, nullptr, 0,
                   false,       o.info.conditions, o.info.flags};
            for (auto& [id, r] : eng().registrations)
                if (r.callout.calloutKey == o.info.callout) {
                    s.callout_id = id;
                    s.registered = true;
                    s.reg_flags = r.callout.flags;
                    s.fn = r.callout.classifyFn;
                    // Raised for each matching filter, even one that ends up not being called; the
                    // last block lowers it in the same way. Two filters on one callout raise it by
                    // 2.
                    ++r.active;
                }
            // The context is read here, ahead of the calls, so one that a callout associates
            // during this run is first seen by the next.
            if (s.registered && call.flow_id) {
                auto f = eng().flows.find(call.flow_id);
                if (f != eng().flows.end()) {
                    auto c = f->second.contexts.find({call.layer->id, s.callout_id});
                    if (c != f->second.contexts.end()) {
                        s.has_context = true;
                        s.flow_context = c->second;
                    }
                }
            }
            steps.push_back(s);
        }
    }
    bool decided = false;
    for (auto& s : steps) {
        if (decided)
            break;
        // Conditions on one field are or-ed; the only field filtered here is the protocol.
        bool match = s.conditions.empty();
        // The protocol sits at a different index in the flow-established values. The V4 index is
        // used for both address families.
        const int proto_index = call.layer->direction == 2
                                    ? int(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_PROTOCOL)
                                    : int(FWPS_FIELD_INBOUND_TRANSPORT_V4_IP_PROTOCOL);
        // Conditions for 6 and 17 match a packet with protocol 17 through the second one. A filter
        // without conditions matches everything, and a condition on another field adds no match.
        for (auto& [field, v] : s.conditions)
            if (field == FWPM_CONDITION_IP_PROTOCOL &&
                call.values->incomingValue[proto_index].value.uint8 == v)
                match = true;
        if (!match)
            continue;
        // A filter without a callout settles the matter with its own action.
        if (!(s.action & FWP_ACTION_FLAG_CALLOUT)) {
            result.action = s.action;
            decided = true;
            continue;
        }
        if (!s.registered) {
            result.action = FWP_ACTION_BLOCK;
            decided = true;
            continue;
        }
        // The callout asked to be called just for flows that carry its context, so other traffic
        // passes on to the next filter.
        if ((s.reg_flags & FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW) && !s.has_context)
            continue;
        FWPS_FILTER3 filter{};
        filter.filterId = s.filter_id;
        filter.flags = static_cast<UINT16>(s.flags);
        filter.action.type = s.action;
        filter.action.calloutId = s.callout_id;
        FWPS_CLASSIFY_OUT0 out{};
        // The starting value for a callout that decides nothing: if it leaves this alone, the next
        // filter gets its turn.
        out.actionType = FWP_ACTION_CONTINUE;
        out.rights = FWPS_RIGHT_ACTION_WRITE;
        // Called without the engine lock, because a classify function may associate or remove a
        // flow context, and those calls take it.
        s.fn(call.values, call.meta, call.layer_data, call.classify_context, &filter,
             s.flow_context, &out);
        result.classified = true;
        if (out.actionType == FWP_ACTION_BLOCK || out.actionType == FWP_ACTION_PERMIT) {
            result.action = out.actionType;
            result.absorbed = (out.flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) != 0;
            // A block ends the run from any callout filter. A permit ends it when the filter is
            // terminating; from another filter it is noted in the result, and a later filter can
            // still change it.
            decided =
                (s.action & FWP_ACTION_FLAG_TERMINATING) != 0 || out.actionType == FWP_ACTION_BLOCK;
        }
    }
    {
        std::lock_guard<std::mutex> g(eng().lock);
        // Goes over every step, including those left out after a decision, since their counts were
        // raised as well.
        for (auto& s : steps)
            if (s.registered) {
                auto it = eng().registrations.find(s.callout_id);
                if (it != eng().registrations.end())
                    --it->second.active;
            }
        // Wakes an FwpsCalloutUnregisterById0 that waits for the count to reach 0.
        eng().cv.notify_all();
    }
    return result;
}

} // namespace winkplat::detail

// ---------------------------------------------------------------------------
namespace winkplat::test {

// Returns copies, so a test can look at them without the lock. An empty kind selects every object.
std::vector<wfp_object> wfp_objects(const std::string& kind) {
    std::lock_guard<std::mutex> g(eng().lock);
    std::vector<wfp_object> out;
    for (auto& o : eng().objects)
        if (kind.empty() || o.info.kind == kind)
            out.push_back(o.info);
    return out;
}

size_t wfp_open_sessions() {
    std::lock_guard<std::mutex> g(eng().lock);
    return eng().sessions.size();
}

std::vector<wfp_registration> wfp_registrations() {
    std::lock_guard<std::mutex> g(eng().lock);
    std::vector<wfp_registration> out;
    for (auto& [id, r] : eng().registrations)
        out.push_back({r.callout.calloutKey, id, r.callout.flags});
    return out;
}

size_t wfp_filters_added_before_callout() {
    std::lock_guard<std::mutex> g(eng().lock);
    return eng().filters_without_callout;
}

// Drops objects and flows without calling the drivers' delete functions, unlike end_flow. Sessions
// and registrations stay, so handles and callout ids in use remain valid.
void wfp_reset() {
    std::lock_guard<std::mutex> g(eng().lock);
    eng().objects.clear();
    eng().flows.clear();
}

// Keeps the address in network order in the first 4 bytes; set_addr turns it into a number.
address ipv4(const char* dotted) {
    address a;
    a.family = AF_INET;
    inet_pton(AF_INET, dotted, a.bytes);
    return a;
}

address ipv6(const char* text) {
    address a;
    a.family = 23; // the platform's AF_INET6, not this host's
    // The host's inet_pton expects the host's own constant, which differs from the 23 stored
    // above.
    inet_pton(PF_INET6, text, a.bytes);
    return a;
}

namespace {

// Values of one classification: IPv4 addresses as 32-bit host-order numbers, IPv6 as
// 16-byte arrays, ports in host order.
struct value_block {
    // Must have its full size before the setters run, and must not be resized once
    // in.incomingValue points at its data.
    std::vector<FWPS_INCOMING_VALUE0> values;
    // An IPv6 value holds a pointer to one of these, so the block has to stay in place until the
    // classification is over.
    FWP_BYTE_ARRAY16 local6{}, remote6{};
    FWP_BYTE_BLOB path{};
    std::u16string path_text;
    FWPS_INCOMING_VALUES0 in{};
    FWPS_INCOMING_METADATA_VALUES0 meta{};

    // This setter and its siblings write the type tag together with the matching union member, so
    // a callout can rely on the tag.
    void set_u8(int i, UINT8 v) {
        values[i].value.type = FWP_UINT8;
        values[i].value.uint8 = v;
    }
    void set_u16(int i, UINT16 v) {
        values[i].value.type = FWP_UINT16;
        values[i].value.uint16 = v;
    }
    void set_u32(int i, UINT32 v) {
        values[i].value.type = FWP_UINT32;
        values[i].value.uint32 = v;
    }
    // For IPv4 the bytes 10, 0, 0, 1 become 0x0A000001. Another family is taken as 16 bytes, which
    // are copied to store because the value holds just a pointer to them.
    void set_addr(int i, const address& a, FWP_BYTE_ARRAY16* store) {
        if (a.family == AF_INET) {
            UINT32 v = (UINT32(a.bytes[0]) << 24) | (UINT32(a.bytes[1]) << 16) |
                       (UINT32(a.bytes[2]) << 8) | a.bytes[3];
            set_u32(i, v);
        } else {
            memcpy(store->byteArray16, a.bytes, 16);
            values[i].value.type = FWP_BYTE_ARRAY16_TYPE;
            values[i].value.byteArray16 = store;
        }
    }
};

} // namespace

// Creates a flow and runs the flow-established layer for it, as if a connection had just come up.
// The flow exists afterwards whatever the verdict, and lasts until end_flow or wfp_reset.
UINT64 establish_flow(const flow_spec& shape, classify_result* result) {
    UINT64 id;
    {
        std::lock_guard<std::mutex> g(eng().lock);
        id = eng().next_flow++;
        // Stored before the classification, because a callout typically associates its context
        // right there and FwpsFlowAssociateContext0 has to find the flow.
        eng().flows[id] = flow_rec{shape, {}};
    }
    const layer_info* layer =
        layer_by_id(shape.local.family == 23 ? FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6
                                            : FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4);
    value_block vb;
    // Sizes the array and clears it, so fields that are not set below read as zero.
    vb.values.assign(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_MAX, FWPS_INCOMING_VALUE0{});
    vb.set_addr(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_ADDRESS, shape.local, &vb.local6);
    vb.set_addr(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_ADDRESS, shape.remote, &vb.remote6);
    vb.set_u16(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_LOCAL_PORT, shape.local_port);
    vb.set_u16(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_REMOTE_PORT, shape.remote_port);
    vb.set_u8(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_IP_PROTOCOL, shape.protocol);
    vb.set_u32(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_DIRECTION,
               shape.outbound ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND);
    vb.set_u32(FWPS_FIELD_ALE_FLOW_ESTABLISHED_V4_FLAGS, 0);
    vb.in.layerId = layer->id;
    vb.in.valueCount = static_cast<UINT32>(vb.values.size());
    vb.in.incomingValue = vb.values.data();
    // These bits tell the callout which metadata members are filled in; the process path gets its
    // bit below when there is one.
    vb.meta.currentMetadataValues =
        FWPS_METADATA_FIELD_FLOW_HANDLE | FWPS_METADATA_FIELD_PROCESS_ID;
    vb.meta.flowHandle = id;
    vb.meta.processId = shape.process_id;
    if (shape.with_process_path) {
        vb.path_text = shape.process_path;
        // Size in bytes with the terminator: a path of 5 characters gives (5 + 1) * 2 = 12. The
        // string keeps a terminator behind its data, so those last 2 bytes can be read.
        vb.path.size = static_cast<UINT32>((vb.path_text.size() + 1) * 2);
        vb.path.data = reinterpret_cast<UINT8*>(vb.path_text.data());
        vb.meta.processPath = &vb.path;
        vb.meta.currentMetadataValues |= FWPS_METADATA_FIELD_PROCESS_PATH;
    }
    classify_call call{layer, &vb.in, &vb.meta, nullptr, nullptr, id};
    classify_result r = winkplat::detail::run_layer(call);
    if (result)
        *result = r;
    return id;
}

// Ends a flow and gives its contexts back to their callouts. An unknown or already ended flow is
// ignored, so calling it twice does no harm.
void end_flow(UINT64 flow_id) {
    std::vector<std::pair<FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0,
                          std::pair<std::pair<UINT16, UINT32>, UINT64>>>
        deletes;
    {
        std::lock_guard<std::mutex> g(eng().lock);
        auto f = eng().flows.find(flow_id);
        if (f == eng().flows.end())
            return;
        for (auto& [lc, ctx] : f->second.contexts) {
            auto r = eng().registrations.find(lc.second);
            if (r != eng().registrations.end() && r->second.callout.flowDeleteFn)
                deletes.push_back({r->second.callout.flowDeleteFn, {lc, ctx}});
        }
        // The flow is gone before the notifications run, so a callout that calls
        // FwpsFlowRemoveContext0 from there gets STATUS_NOT_FOUND and not a second notification.
        eng().flows.erase(f);
    }
    for (auto& [fn, x] : deletes)
        fn(x.first.first, x.first.second, x.second);
}

// With several callouts at the layer this gives the context of the lowest callout id, because the
// map is sorted by layer and then id. A result of 0 can mean an unknown flow, no context, or a
// stored 0.
UINT64 flow_context(UINT64 flow_id, UINT16 layer_id) {
    std::lock_guard<std::mutex> g(eng().lock);
    auto f = eng().flows.find(flow_id);
    if (f == eng().flows.end())
        return 0;
    for (auto& [lc, ctx] : f->second.contexts)
        if (lc.first == layer_id)
            return ctx;
    return 0;
}

} // namespace winkplat::test
