// Bind and connect redirection of the stand-in: classify handles, writable layer data,
// pended classification and redirect handles, with the simulator's sockets that bind or
// connect through the redirect layers.
#include "internal.h"
#include "winplat_handle.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

namespace {

using winkplat::test::address;
using winkplat::test::redirect_outcome;
using winkplat::test::redirect_spec;

// One simulated bind or connect, kept from classify_redirect until forget_redirects. The versions
// point at each other by address (previousVersion), so a record must not move; the map therefore
// holds it through a unique_ptr.
struct request_rec {
    redirect_spec shape;
    FWPS_BIND_REQUEST0 bind{};
    FWPS_CONNECT_REQUEST0 connect{};
    std::vector<std::unique_ptr<FWPS_CONNECT_REQUEST0>> earlier; // previous versions
    std::unique_ptr<FWPS_CONNECT_REQUEST0> writable_connect;
    std::unique_ptr<FWPS_BIND_REQUEST0> writable_bind;
    // Counts acquisitions, as each one for a request returns the same handle value. Pending and
    // writable data need it above zero.
    int classify_handles = 0;
    bool pended = false;
    redirect_outcome outcome;
};

// State shared by the Fwps calls and the test functions, all guarded by lock. cv is signalled when
// a pended classification completes.
struct redirect_engine {
    std::mutex lock;
    std::condition_variable cv;
    std::map<UINT64, std::unique_ptr<request_rec>> requests;
    // Ids double as classify handles, classify contexts and redirect records. They only count up,
    // also across forget_redirects, so an old id does not come to mean a newer request.
    UINT64 next = 0x9000;
    int redirect_handles = 0;
};
redirect_engine& reng() {
    // Allocated once and not deleted, so threads still running at process exit can go on using the
    // lock.
    static redirect_engine* e = new redirect_engine;
    return *e;
}

// The caller must hold the engine's lock and keep it while using the result, since
// forget_redirects deletes the records.
request_rec* find_locked(UINT64 id) {
    auto it = reng().requests.find(id);
    return it == reng().requests.end() ? nullptr : it->second.get();
}

void to_sockaddr(const address& a, UINT16 port, SOCKADDR_STORAGE* s) {
    memset(s, 0, sizeof *s);
    s->ss_family = a.family;
    // Swaps the port into network byte order: 443 is 0x01BB and becomes 0xBB01. The cast drops the
    // bits the left shift pushes above 16.
    const UINT16 p = static_cast<UINT16>((port >> 8) | (port << 8));
    if (a.family == AF_INET) {
        auto* in = reinterpret_cast<SOCKADDR_IN*>(s);
        in->sin_port = p;
        memcpy(in->sin_addr, a.bytes, 4);
    } else {
        auto* in6 = reinterpret_cast<SOCKADDR_IN6*>(s);
        in6->sin6_port = p;
        memcpy(in6->sin6_addr, a.bytes, 16);
    }
}

// Reverse of to_sockaddr, with the port swapped back to host order. Any family other than AF_INET
// is read as IPv6, so the family must be set correctly in the storage.
void from_sockaddr(const SOCKADDR_STORAGE* s, address* a, UINT16* port) {
    *a = address{};
    a->family = s->ss_family;
    UINT16 p;
    if (s->ss_family == AF_INET) {
        auto* in = reinterpret_cast<const SOCKADDR_IN*>(s);
        p = in->sin_port;
        memcpy(a->bytes, in->sin_addr, 4);
    } else {
        auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(s);
        p = in6->sin6_port;
        memcpy(a->bytes, in6->sin6_addr, 16);
    }
    *port = static_cast<UINT16>((p >> 8) | (p << 8));
}

// What a callout still has to give back for this request: its classify handles plus at most one
// writable copy.
size_t held(const request_rec& r) {
    return static_cast<size_t>(r.classify_handles) + (r.writable_connect ? 1 : 0) +
           (r.writable_bind ? 1 : 0);
}

} // namespace

NTSTATUS FwpsAcquireClassifyHandle0(void* classifyContext, UINT32, UINT64* classifyHandle) {
    std::lock_guard<std::mutex> g(reng().lock);
    // The context is the request id that classify_redirect passed to the layer as a pointer value,
    // not an address to follow.
    const UINT64 id = reinterpret_cast<UINT64>(classifyContext);
    request_rec* r = find_locked(id);
    if (!r || !classifyHandle)
        return STATUS_INVALID_PARAMETER;
    ++r->classify_handles;
    *classifyHandle = id;
    return STATUS_SUCCESS;
}

void FwpsReleaseClassifyHandle0(UINT64 classifyHandle) {
    std::lock_guard<std::mutex> g(reng().lock);
    request_rec* r = find_locked(classifyHandle);
    if (!r || r->classify_handles == 0)
        winkplat::detail::bugcheck("FwpsReleaseClassifyHandle0 of a handle not held", 0x13A);
    // With two acquisitions, the first release only lowers the count; the second also frees the
    // writable copy, and pointers to it end there.
    if (--r->classify_handles == 0) {
        // Writable data not applied is dropped with the last handle.
        r->writable_connect.reset();
        r->writable_bind.reset();
    }
}

// Needs a held classify handle. A second pend before completion is refused, so each pend pairs
// with one completion.
NTSTATUS FwpsPendClassify0(UINT64 classifyHandle, UINT64, UINT32, FWPS_CLASSIFY_OUT0*) {
    std::lock_guard<std::mutex> g(reng().lock);
    request_rec* r = find_locked(classifyHandle);
    if (!r || r->classify_handles == 0)
        return STATUS_INVALID_PARAMETER;
    if (r->pended)
        return STATUS_FWP_ALREADY_EXISTS;
    r->pended = true;
    r->outcome.pended = true;
    return STATUS_SUCCESS;
}

void FwpsCompleteClassify0(UINT64 classifyHandle, UINT32, const FWPS_CLASSIFY_OUT0* classifyOut) {
    std::lock_guard<std::mutex> g(reng().lock);
    request_rec* r = find_locked(classifyHandle);
    if (!r || !r->pended)
        winkplat::detail::bugcheck("FwpsCompleteClassify0 of a classification not pended", 0x13A);
    r->pended = false;
    r->outcome.pended = false;
    // Besides waking wait_redirect_completed, a nonzero count tells classify_redirect to keep the
    // action set here, which matters when a callout completes before the layer run has returned.
    ++r->outcome.completions;
    // Without a classifyOut the action recorded earlier stays.
    if (classifyOut)
        r->outcome.action = classifyOut->actionType;
    reng().cv.notify_all();
}

NTSTATUS FwpsAcquireWritableLayerDataPointer0(UINT64 classifyHandle, UINT64 filterId, UINT32,
                                              PVOID* writableLayerData, FWPS_CLASSIFY_OUT0*) {
    std::lock_guard<std::mutex> g(reng().lock);
    request_rec* r = find_locked(classifyHandle);
    if (!r || r->classify_handles == 0 || !writableLayerData)
        return STATUS_INVALID_PARAMETER;
    // One writable copy at a time per request: it must be applied, or dropped with the last
    // classify handle, before another can be acquired.
    if (r->writable_connect || r->writable_bind)
        return STATUS_FWP_WRITABLE_DATA_HELD;
    if (r->shape.connect) {
        // The callout edits a copy, so the original stays readable through previousVersion. For a
        // connect, the chain then runs from the copy to r->connect and on to the earlier
        // redirections.
        r->writable_connect = std::make_unique<FWPS_CONNECT_REQUEST0>(r->connect);
        r->writable_connect->previousVersion = &r->connect;
        r->writable_connect->modifierFilterId = filterId;
        *writableLayerData = r->writable_connect.get();
    } else {
        r->writable_bind = std::make_unique<FWPS_BIND_REQUEST0>(r->bind);
        r->writable_bind->previousVersion = &r->bind;
        r->writable_bind->modifierFilterId = filterId;
        *writableLayerData = r->writable_bind.get();
    }
    return STATUS_SUCCESS;
}

void FwpsApplyModifiedLayerData0(UINT64 classifyHandle, PVOID modifiedLayerData, UINT32) {
    std::lock_guard<std::mutex> g(reng().lock);
    request_rec* r = find_locked(classifyHandle);
    // The null test comes first because at least one of the two held pointers is null, and a null
    // argument would otherwise match it.
    if (!r || !modifiedLayerData ||
        (modifiedLayerData != r->writable_connect.get() &&
         modifiedLayerData != r->writable_bind.get()))
        winkplat::detail::bugcheck("FwpsApplyModifiedLayerData0 of data not acquired", 0x13A);
    const SOCKADDR_STORAGE* local = r->shape.connect ? &r->writable_connect->localAddressAndPort
                                                    : &r->writable_bind->localAddressAndPort;
    // Only the local address and port are taken into the outcome. The stored request keeps its
    // values, so a later acquire starts again from the original.
    from_sockaddr(local, &r->outcome.local, &r->outcome.local_port);
    r->outcome.modified = true;
    // Applying ends the copy's life, so the callout must not touch its pointer afterwards. The
    // classify handle stays held and still needs its release.
    r->writable_connect.reset();
    r->writable_bind.reset();
}

NTSTATUS FwpsRedirectHandleCreate0(const GUID* providerGuid, UINT32, HANDLE* redirectHandle) {
    if (!providerGuid || !redirectHandle)
        return STATUS_INVALID_PARAMETER;
    // A test can force a failure here; the injected code is returned as the status and no handle
    // is counted.
    if (DWORD e; winplat::take_injected_failure("FwpsRedirectHandleCreate0", &e))
        return static_cast<NTSTATUS>(e);
    std::lock_guard<std::mutex> g(reng().lock);
    // The handle is just a number made from the count, 0x7E001 for the first one. Nothing is
    // stored behind it.
    ++reng().redirect_handles;
    *redirectHandle =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7E000 + reng().redirect_handles));
    return STATUS_SUCCESS;
}

// Does not look at which handle is passed; it only lowers the count that redirect_state reports.
void FwpsRedirectHandleDestroy0(HANDLE) {
    std::lock_guard<std::mutex> g(reng().lock);
    if (reng().redirect_handles == 0)
        winkplat::detail::bugcheck("FwpsRedirectHandleDestroy0 without a handle", 0x13A);
    --reng().redirect_handles;
}

FWPS_CONNECTION_REDIRECT_STATE FwpsQueryConnectionRedirectState0(void* redirectRecords, HANDLE,
                                                                 void** redirectContext) {
    if (redirectContext)
        *redirectContext = nullptr;
    std::lock_guard<std::mutex> g(reng().lock);
    // The records pointer is the request id that classify_redirect put into the metadata for
    // connects.
    request_rec* r = find_locked(reinterpret_cast<UINT64>(redirectRecords));
    if (!r)
        return FWPS_CONNECTION_NOT_REDIRECTED;
    // Tested before the earlier redirects, so a request that has both reports its own redirection.
    if (r->shape.redirected_by_self)
        return FWPS_CONNECTION_REDIRECTED_BY_SELF;
    return r->shape.earlier_redirects > 0 ? FWPS_CONNECTION_REDIRECTED_BY_OTHER
                                         : FWPS_CONNECTION_NOT_REDIRECTED;
}

namespace winkplat::test {

// Registers the request, runs the matching layer on the calling thread and returns the id for
// redirect_state and wait_redirect_completed. The request may still be pended on return.
// forget_redirects must not run meanwhile, because the record is looked up again afterwards
// without a null check.
UINT64 classify_redirect(const redirect_spec& shape, classify_result* result) {
    auto rec = std::make_unique<request_rec>();
    rec->shape = shape;
    address local = shape.local;
    // Both addresses must share a family, as the remote one picks the layer. An IPv4 local address
    // with an IPv6 remote is replaced by a default address marked IPv6.
    if (local.family != shape.remote.family) {
        local = address{};
        local.family = shape.remote.family;
    }
    rec->shape.local = local;
    rec->outcome.local = local;
    rec->outcome.local_port = shape.local_port;
    to_sockaddr(local, shape.local_port, &rec->bind.localAddressAndPort);
    to_sockaddr(local, shape.local_port, &rec->connect.localAddressAndPort);
    to_sockaddr(shape.remote, shape.remote_port, &rec->connect.remoteAddressAndPort);
    // Each earlier redirection by another driver left a version with its filter id.
    FWPS_CONNECT_REQUEST0* newest = &rec->connect;
    for (int i = 0; i < shape.earlier_redirects; ++i) {
        // Copied before newest gets its filter id, which leaves the oldest version unmarked. With
        // two earlier redirects, connect gets 0x4000 and points to a version with 0x4001, which
        // points to the original request with id 0 and no previousVersion.
        auto prev = std::make_unique<FWPS_CONNECT_REQUEST0>(*newest);
        prev->previousVersion = nullptr;
        newest->previousVersion = prev.get();
        newest->modifierFilterId = 0x4000 + static_cast<UINT64>(i);
        newest = prev.get();
        rec->earlier.push_back(std::move(prev));
    }
    UINT64 id;
    {
        // The lock covers only the registration. Callouts run by the layer call back into Fwps
        // functions that take this same non-recursive mutex, so holding it across the run would
        // deadlock.
        std::lock_guard<std::mutex> g(reng().lock);
        id = reng().next++;
        reng().requests[id] = std::move(rec);
    }
    const bool v6 = shape.remote.family == AF_INET6;
    const UINT16 layer =
        shape.connect
            ? (v6 ? FWPS_LAYER_ALE_CONNECT_REDIRECT_V6 : FWPS_LAYER_ALE_CONNECT_REDIRECT_V4)
            : (v6 ? FWPS_LAYER_ALE_BIND_REDIRECT_V6 : FWPS_LAYER_ALE_BIND_REDIRECT_V4);
    std::vector<FWPS_INCOMING_VALUE0> values(FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_MAX);
    // Values for IPv6 point at these arrays, so they have to live until the layer has run.
    FWP_BYTE_ARRAY16 local6{}, remote6{};
    auto set_addr = [&](int i, const address& a, FWP_BYTE_ARRAY16* store) {
        if (a.family == AF_INET) {
            values[i].value.type = FWP_UINT32;
            values[i].value.uint32 = (UINT32(a.bytes[0]) << 24) | (UINT32(a.bytes[1]) << 16) |
                                     (UINT32(a.bytes[2]) << 8) | a.bytes[3];
        } else {
            memcpy(store->byteArray16, a.bytes, 16);
            values[i].value.type = FWP_BYTE_ARRAY16_TYPE;
            values[i].value.byteArray16 = store;
        }
    };
    // Writes the union member that matches the type; types other than the 8 and 16 bit ones go in
    // as 32 bit.
    auto set_u = [&](int i, FWP_DATA_TYPE t, UINT32 v) {
        values[i].value.type = t;
        if (t == FWP_UINT8)
            values[i].value.uint8 = static_cast<UINT8>(v);
        else if (t == FWP_UINT16)
            values[i].value.uint16 = static_cast<UINT16>(v);
        else
            values[i].value.uint32 = v;
    };
    if (shape.connect) {
        set_addr(FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_LOCAL_ADDRESS, local, &local6);
        set_u(FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_LOCAL_PORT, FWP_UINT16, shape.local_port);
        set_u(FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_PROTOCOL, FWP_UINT8, shape.protocol);
        set_addr(FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_REMOTE_ADDRESS, shape.remote, &remote6);
        set_u(FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_IP_REMOTE_PORT, FWP_UINT16, shape.remote_port);
        set_u(FWPS_FIELD_ALE_CONNECT_REDIRECT_V4_FLAGS, FWP_UINT32, shape.layer_flags);
    } else {
        set_addr(FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_LOCAL_ADDRESS, local, &local6);
        set_u(FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_LOCAL_PORT, FWP_UINT16, shape.local_port);
        set_u(FWPS_FIELD_ALE_BIND_REDIRECT_V4_IP_PROTOCOL, FWP_UINT8, shape.protocol);
        set_u(FWPS_FIELD_ALE_BIND_REDIRECT_V4_FLAGS, FWP_UINT32, shape.layer_flags);
    }
    FWPS_INCOMING_VALUES0 in{};
    in.layerId = layer;
    in.valueCount = static_cast<UINT32>(values.size());
    in.incomingValue = values.data();
    FWPS_INCOMING_METADATA_VALUES0 meta{};
    meta.currentMetadataValues = FWPS_METADATA_FIELD_PROCESS_ID;
    meta.processId = shape.process_id;
    // A local copy, which gives the blob writable data that stays alive through the run.
    std::u16string path = shape.process_path;
    FWP_BYTE_BLOB blob{};
    if (!path.empty()) {
        // Size in bytes with the terminating zero included: a path of 3 characters gives 8.
        blob.size = static_cast<UINT32>((path.size() + 1) * 2);
        blob.data = reinterpret_cast<UINT8*>(path.data());
        meta.processPath = &blob;
        meta.currentMetadataValues |= FWPS_METADATA_FIELD_PROCESS_PATH;
    }
    if (shape.connect) {
        // Only connects carry redirect records. The id stands in for the pointer and
        // FwpsQueryConnectionRedirectState0 turns it back.
        meta.redirectRecords = reinterpret_cast<void*>(id);
        meta.currentMetadataValues |= FWPS_METADATA_FIELD_REDIRECT_RECORD_HANDLE;
    }
    void* layer_data = nullptr;
    {
        std::lock_guard<std::mutex> g(reng().lock);
        request_rec* r = find_locked(id);
        // The pointer is used after the lock is gone. Adding other requests does not move the
        // record, so it stays valid.
        layer_data = shape.connect ? static_cast<void*>(&r->connect) : static_cast<void*>(&r->bind);
    }
    classify_result cr = winkplat::detail::run_layer_by_id(layer, &in, &meta, layer_data,
                                                           reinterpret_cast<const void*>(id), 0);
    {
        std::lock_guard<std::mutex> g(reng().lock);
        request_rec* r = find_locked(id);
        // The layer's result counts only if no completion has come in yet. For a request still
        // pended it is provisional, and a completion with a classifyOut replaces it.
        if (r->outcome.completions == 0)
            r->outcome.action = cr.action;
    }
    if (result)
        *result = cr;
    return id;
}

// Returns a snapshot, or a default outcome for an unknown id.
redirect_outcome redirect_state(UINT64 id) {
    std::lock_guard<std::mutex> g(reng().lock);
    request_rec* r = find_locked(id);
    if (!r)
        return {};
    redirect_outcome o = r->outcome;
    // Redirect handles belong to the whole engine, so those still open count for any request. One
    // classify handle, one writable copy and one redirect handle give 3.
    o.open_handles = held(*r) + static_cast<size_t>(reng().redirect_handles);
    return o;
}

// Returns at once if a completion was already counted, and false when the limit passes first. An
// unknown id simply waits out the limit.
bool wait_redirect_completed(UINT64 id, int limit_ms) {
    std::unique_lock<std::mutex> g(reng().lock);
    return reng().cv.wait_for(g, std::chrono::milliseconds(limit_ms), [&] {
        // Looked up anew at each wake-up, as the wait gives up the lock and the record may have
        // been deleted in between.
        request_rec* r = find_locked(id);
        return r && r->outcome.completions > 0;
    });
}

// Deletes every record together with its writable copy, so no callout may still be working on a
// request. The redirect handle count is kept.
void forget_redirects() {
    std::lock_guard<std::mutex> g(reng().lock);
    reng().requests.clear();
}

} // namespace winkplat::test
