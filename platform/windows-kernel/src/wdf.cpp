// The framework of the stand-in: driver load and unload, the control device with its
// name, symbolic link and SDDL, the default queue, requests that travel over a socket
// from another process's DeviceIoControl, cancellation when that process closes its
// handle or dies, and the parameters key over the user-mode layer's registry.
#include "wdf.h"
#include "internal.h"
#include "winkplat_test.h"

#include "winplat_device_protocol.h"
#include "winplat_handle.h"
#include "winplat_test.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <list>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace winkplat::detail;

namespace {

// Runs a driver inside a user process and serves its control device over a local socket.
// listen_loop accepts clients for a device, serve reads one client's messages on its own thread,
// and dispatch turns an ioctl into a request for the driver's callback; complete_request sends the
// answer and frees the request. The WDF handles given to the driver are the addresses of the
// records below, cast. g_lock guards the driver and the device list, while a connection's own lock
// guards its requests and their cancel state. A device takes clients once it has a symbolic link
// and WdfControlFinishInitializing was called.
struct connection;

// One ioctl in flight, made by dispatch and deleted by complete_request. Between the two the
// driver holds it as a WDFREQUEST and may complete it from another thread after its callback has
// returned.
struct request_rec {
    // Keeps the connection record alive for a request that outlasts the serving thread.
    std::shared_ptr<connection> conn;
    uint64_t id = 0;
    ULONG code = 0;
    std::vector<uint8_t> buffer; // the system buffer: max(in, out) bytes
    size_t in_len = 0, out_len = 0;
    // Byte count reported to the client. It may exceed out_len; complete_request limits the data
    // it sends, not this number.
    ULONG_PTR info = 0;
    // Null while the request is not cancelable. Read and written under conn->lock, like
    // cancel_called.
    PFN_WDF_REQUEST_CANCEL cancel = nullptr;
    // Set before the cancel routine runs. From then on WdfRequestUnmarkCancelable refuses, which
    // leaves the completion to that routine.
    bool cancel_called = false;
    bool completed = false;
};

struct device_rec;

// One client's open handle. The serving thread and pending requests share ownership of the record,
// but the descriptor is closed by delete_device, after the thread has been joined.
struct connection : std::enable_shared_from_this<connection> {
    int fd = -1;
    int pid = 0;
    uint32_t uid = 0;
    device_rec* device = nullptr;
    // Kept apart from lock so that a send does not hold up the request bookkeeping.
    std::mutex send_lock;
    std::mutex lock; // requests, closed
    std::set<request_rec*> requests;
    // Set by cancel_all when the client is gone; a request can't be made cancelable after that.
    bool closed = false;
    // Messages that resolve_user_event read while it waited for its answer. serve takes these
    // before it reads the socket again, so they are handled in order of arrival.
    std::deque<std::pair<winkplat::wire::header, std::vector<uint8_t>>> pending;
    std::thread thread;
};

struct driver_rec {
    DRIVER_OBJECT object{};
    WDF_DRIVER_CONFIG config{};
    std::u16string service;
    // Stays here for the driver's lifetime because the UNICODE_STRING passed to the entry point
    // refers to these characters.
    std::u16string registry_path;
};

struct queue_rec {
    device_rec* device;
    WDF_IO_QUEUE_CONFIG config;
};

// A control device with its listening socket and clients. It has to outlive the listener and the
// serving threads, which use it through a plain pointer; delete_device joins them before it frees
// the record.
struct device_rec {
    DEVICE_OBJECT object{};
    std::u16string name;
    std::u16string sddl;
    ULONG type = 0, characteristics = 0;
    std::u16string link;
    int listen_fd = -1;
    std::thread listener;
    // Atomic because the driver's thread sets it while listen_loop reads it.
    std::atomic<bool> initialized{false};
    std::unique_ptr<queue_rec> queue;
    std::mutex lock;
    // Entries leave this list in delete_device, which also joins their threads and closes their
    // sockets.
    std::list<std::shared_ptr<connection>> connections;
};

// Settings gathered before the device exists. The driver owns the record until WdfDeviceCreate
// succeeds and frees it; after a failure it is still the driver's, to pass to WdfDeviceInitFree.
struct init_rec {
    driver_rec* driver;
    std::u16string sddl, name;
    ULONG type = 0, characteristics = 0;
};

std::mutex g_lock;
driver_rec* g_driver = nullptr;
std::vector<device_rec*> g_devices;

// Length counts bytes, so Length 10 gives 5 characters, and no terminator is needed. A null string
// or buffer gives an empty result.
std::u16string text(PCUNICODE_STRING s) {
    return s && s->Buffer ? std::u16string(s->Buffer, s->Length / 2) : std::u16string();
}

// Header and payload go out in a single send because the socket is SOCK_SEQPACKET: one send makes
// one record, which the other end takes with one recv. MSG_NOSIGNAL turns a vanished client into a
// false result instead of a SIGPIPE that would end the process.
bool send_msg(connection& c, const winkplat::wire::header& h, const void* payload) {
    std::lock_guard<std::mutex> g(c.send_lock);
    std::vector<uint8_t> m(sizeof h + h.payload);
    memcpy(m.data(), &h, sizeof h);
    if (h.payload)
        memcpy(m.data() + sizeof h, payload, h.payload);
    return send(c.fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// Reads one whole record. End of stream (0) and an error (-1) are both shorter than a header and
// return false, which ends the connection in serve.
bool recv_msg(connection& c, winkplat::wire::header* h, std::vector<uint8_t>* payload) {
    std::vector<uint8_t> m(sizeof *h + winkplat::wire::kMaxPayload);
    ssize_t n = recv(c.fd, m.data(), m.size(), 0);
    if (n < static_cast<ssize_t>(sizeof *h))
        return false;
    memcpy(h, m.data(), sizeof *h);
    // The stated payload must equal what arrived: a header that says 8 with 6 bytes behind it is
    // refused.
    if (h->payload != n - sizeof *h)
        return false;
    payload->assign(m.begin() + sizeof *h, m.begin() + n);
    return true;
}

// The control device's SDDL decides who may open it: SYSTEM and Administrators are the
// root user here, the world is everybody.
bool open_allowed(const std::u16string& sddl, uint32_t uid) {
    if (sddl.find(u"(A;;GA;;;WD)") != std::u16string::npos)
        return true;
    const bool admin = uid == 0;
    // The trustee at the end of an entry is looked for, not the rights it gets. Root is refused
    // too when the SDDL names neither SY nor BA and has no world entry.
    return admin && (sddl.find(u";;;SY)") != std::u16string::npos ||
                     sddl.find(u";;;BA)") != std::u16string::npos);
}

// Ends a request: takes it out of its connection, sends status and data, and frees it. The caller
// must not touch the request afterwards.
void complete_request(request_rec* r, NTSTATUS status) {
    // A copy of the pointer, since r and its own reference are gone before the function ends.
    std::shared_ptr<connection> c = r->conn;
    {
        std::lock_guard<std::mutex> g(c->lock);
        if (r->completed)
            bugcheck("request completed twice", 0x10D);
        r->completed = true;
        // Done under the lock so that cancel_all can't pick up a request that is about to be
        // freed.
        c->requests.erase(r);
    }
    winkplat::wire::header h{};
    h.type = winkplat::wire::kComplete;
    h.id = r->id;
    h.status = status;
    h.info = r->info;
    // With info 64 and out_len 16, 16 bytes are sent while h.info still says 64.
    const size_t n = std::min<size_t>(r->info, r->out_len);
    // The top two bits of a status are its severity. Success and warnings carry data: 0x80000005
    // masks to 0x80000000 and sends n bytes, while 0xC000000D masks to 0xC0000000 and sends none.
    h.payload =
        static_cast<uint32_t>(NT_SUCCESS(status) || (status & 0xC0000000) == 0x80000000 ? n : 0);
    // The result is not looked at: the request is finished even when the client can no longer be
    // reached.
    send_msg(*c, h, r->buffer.data());
    delete r;
}

// Cancels what the driver marked cancelable. The routines are collected under the lock and called
// after it is released, because a routine normally completes its request and complete_request
// takes the same non-recursive mutex. Requests without a routine stay with the driver until it
// completes them.
void cancel_all(connection& c) {
    std::vector<std::pair<request_rec*, PFN_WDF_REQUEST_CANCEL>> to_cancel;
    {
        std::lock_guard<std::mutex> g(c.lock);
        c.closed = true;
        for (request_rec* r : c.requests)
            if (r->cancel && !r->cancel_called) {
                r->cancel_called = true;
                to_cancel.push_back({r, r->cancel});
            }
    }
    // r is still valid here as long as the driver keeps the protocol: once cancel_called is set,
    // unmarking returns STATUS_CANCELLED and the driver must leave the completion to fn.
    for (auto& [r, fn] : to_cancel)
        fn(reinterpret_cast<WDFREQUEST>(r));
}

// Builds the request and runs the driver's callback on the serving thread, so further messages of
// this client wait until the callback returns.
void dispatch(const std::shared_ptr<connection>& c, const winkplat::wire::header& h,
              const std::vector<uint8_t>& payload) {
    auto* r = new request_rec;
    r->conn = c;
    r->id = h.id;
    r->code = h.code;
    r->in_len = h.in_len;
    r->out_len = h.out_len;
    // One buffer serves both directions: 4 bytes in and 16 out give 16 zeroed bytes, of which the
    // input then fills the first 4.
    r->buffer.assign(std::max<size_t>(h.in_len, h.out_len), 0);
    // A payload shorter than in_len leaves zeros behind it, and a longer one is cut.
    memcpy(r->buffer.data(), payload.data(), std::min<size_t>(payload.size(), h.in_len));
    {
        // Must come before the callback, which may complete and free the request; inserting
        // afterwards would leave a dead pointer in the set.
        std::lock_guard<std::mutex> g(c->lock);
        c->requests.insert(r);
    }
    queue_rec* q = c->device->queue.get();
    if (!q || !q->config.EvtIoDeviceControl) {
        complete_request(r, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    // Tells resolve_user_event whose handles are meant. It holds for the length of the callback
    // and is cleared after it.
    requestor& who = current_requestor();
    who = requestor{c->pid, c->uid, c.get()};
    // r may be freed by the time this returns, so nothing below reads it, and the lengths come
    // from the header.
    q->config.EvtIoDeviceControl(reinterpret_cast<WDFQUEUE>(q), reinterpret_cast<WDFREQUEST>(r),
                                 h.out_len, h.in_len, h.code);
    who = requestor{};
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        bugcheck("device control returned above PASSIVE_LEVEL", 0x0A);
}

// Loops until the client closes its handle, dies or sends a malformed record, then cancels what is
// still pending.
void serve(std::shared_ptr<connection> c) {
    for (;;) {
        winkplat::wire::header h{};
        std::vector<uint8_t> payload;
        if (!c->pending.empty()) {
            h = c->pending.front().first;
            payload = std::move(c->pending.front().second);
            c->pending.pop_front();
        } else if (!recv_msg(*c, &h, &payload)) {
            break;
        }
        // Messages of another type are dropped without an answer.
        if (h.type == winkplat::wire::kIoctl)
            dispatch(c, h, payload);
    }
    cancel_all(*c);
    // Shut down but not closed: delete_device still uses the descriptor, and closing it here would
    // let its number be reused by an unrelated file.
    shutdown(c->fd, SHUT_RDWR);
}

// Accepts clients until accept4 fails with something other than EINTR, which is how
// delete_device's shutdown of the listening socket ends this thread.
void listen_loop(device_rec* d) {
    for (;;) {
        int fd = accept4(d->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the process and user ids; the client doesn't state them in a
        // message.
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
        auto c = std::make_shared<connection>();
        c->fd = fd;
        c->pid = cred.pid;
        c->uid = cred.uid;
        c->device = d;
        winkplat::wire::header h{};
        h.type = winkplat::wire::kOpenResult;
        // Readiness is tested before access, so even root gets STATUS_INVALID_DEVICE_STATE until
        // the driver has finished initializing.
        h.status = !d->initialized                    ? STATUS_INVALID_DEVICE_STATE
                   : !open_allowed(d->sddl, cred.uid) ? STATUS_ACCESS_DENIED
                                                      : STATUS_SUCCESS;
        // Sent before the serving thread exists, so the open result is the first message the
        // client receives.
        send_msg(*c, h, nullptr);
        if (h.status != STATUS_SUCCESS) {
            close(fd);
            continue;
        }
        // Covers both the insertion and the start of the thread, so whoever takes the list under
        // this lock finds the thread already set.
        std::lock_guard<std::mutex> g(d->lock);
        d->connections.push_back(c);
        c->thread = std::thread(serve, c);
    }
}

// Tears a device down from the outside in: the listener first, so that no client can be added,
// then the clients, then the record. The caller has already taken d out of g_devices.
void delete_device(device_rec* d) {
    if (d->listen_fd >= 0) {
        // Wakes the blocked accept4. The descriptor is closed after the join, so the listener
        // can't be left waiting on a reused number.
        shutdown(d->listen_fd, SHUT_RDWR);
        if (d->listener.joinable())
            d->listener.join();
        close(d->listen_fd);
        d->listen_fd = -1;
    }
    std::list<std::shared_ptr<connection>> conns;
    {
        std::lock_guard<std::mutex> g(d->lock);
        // The list is moved out so that the joins below run without d->lock.
        conns.swap(d->connections);
    }
    for (auto& c : conns) {
        // Makes the client's recv_msg fail; serve then runs the cancel routines, and the join
        // waits for them.
        shutdown(c->fd, SHUT_RDWR);
        if (c->thread.joinable())
            c->thread.join();
        close(c->fd);
    }
    delete d;
}

} // namespace

namespace winkplat::detail {

// Asks the client process for the name behind one of its handles. This works during the driver's
// device control callback: serve is then waiting inside dispatch, so this loop can read the same
// socket without a second reader. Without a current requestor it returns false.
bool resolve_user_event(HANDLE handle, std::u16string* name) {
    auto* c = static_cast<connection*>(current_requestor().connection);
    if (!c)
        return false;
    winkplat::wire::header h{};
    h.type = winkplat::wire::kQueryHandle;
    h.handle = reinterpret_cast<uint64_t>(handle);
    if (!send_msg(*c, h, nullptr))
        return false;
    for (;;) {
        winkplat::wire::header a{};
        std::vector<uint8_t> payload;
        if (!recv_msg(*c, &a, &payload))
            return false;
        if (a.type != winkplat::wire::kHandleName) {
            // The client may have sent another ioctl before its answer; it is kept for serve
            // instead of being lost.
            c->pending.push_back({a, std::move(payload)});
            continue;
        }
        if (a.status != 0 || payload.empty())
            return false;
        // The payload is UTF-16 without a count of its own: 12 bytes make 6 characters.
        name->assign(reinterpret_cast<const char16_t*>(payload.data()), payload.size() / 2);
        return true;
    }
}

std::u16string registry_parameters_key() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_driver ? winkplat::test::registry_parameters_path(g_driver->service) : u"";
}

} // namespace winkplat::detail

// ---------------------------------------------------------------------------
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
    DWORD e;
    // Lets a test make the call fail with a chosen status. The check stands ahead of any change,
    // here and in the other calls, so an injected failure leaves nothing half done.
    if (winplat::take_injected_failure("WdfDriverCreate", &e))
        return static_cast<NTSTATUS>(e);
    std::lock_guard<std::mutex> g(g_lock);
    // Accepts just the object that load_driver passed to the entry point.
    if (!g_driver || &g_driver->object != driver_object)
        return STATUS_INVALID_PARAMETER;
    // Copied, so the driver's own structure may go out of scope; unload_driver reads the unload
    // callback from this copy.
    g_driver->config = *config;
    if (driver)
        *driver = reinterpret_cast<WDFDRIVER>(g_driver);
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver) {
    return &reinterpret_cast<driver_rec*>(driver)->object;
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ACCESS_MASK access,
                                            PWDF_OBJECT_ATTRIBUTES, WDFKEY* key) {
    DWORD e;
    if (winplat::take_injected_failure("WdfDriverOpenParametersRegistryKey", &e))
        return static_cast<NTSTATUS>(e);
    auto* d = reinterpret_cast<driver_rec*>(driver);
    HKEY k = nullptr;
    std::u16string path = winkplat::test::registry_parameters_path(d->service);
    // Whatever the reason for the failure, the driver sees STATUS_OBJECT_NAME_NOT_FOUND. On
    // success the WDFKEY is the HKEY itself, to be closed with WdfRegistryClose.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &k) != ERROR_SUCCESS)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *key = reinterpret_cast<WDFKEY>(k);
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING name, PULONG value) {
    std::u16string n = text(name);
    DWORD type = 0, v = 0, size = sizeof v;
    LSTATUS rc = RegQueryValueExW(reinterpret_cast<HKEY>(key), n.c_str(), nullptr, &type,
                                  reinterpret_cast<LPBYTE>(&v), &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // A value longer than 4 bytes ends here before its type is looked at: a REG_QWORD gives
    // STATUS_BUFFER_OVERFLOW, while 4 bytes of REG_BINARY reach the type test below.
    if (rc == ERROR_MORE_DATA)
        return STATUS_BUFFER_OVERFLOW;
    if (rc != ERROR_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (type != REG_DWORD || size != sizeof v)
        return STATUS_OBJECT_TYPE_MISMATCH;
    *value = v;
    return STATUS_SUCCESS;
}

// Asks for size and type first and reads the data in a second call. Both outputs are set before
// the length test, so a caller with a small buffer learns what it needs: a 20-byte value with
// length 16 returns STATUS_BUFFER_OVERFLOW, *length_out 20 and an untouched buffer.
NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING name, ULONG length, PVOID buffer,
                               PULONG length_out, PULONG type) {
    std::u16string n = text(name);
    DWORD t = 0, size = 0;
    LSTATUS rc =
        RegQueryValueExW(reinterpret_cast<HKEY>(key), n.c_str(), nullptr, &t, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (rc != ERROR_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    if (length_out)
        *length_out = size;
    if (type)
        *type = t;
    if (size > length)
        return STATUS_BUFFER_OVERFLOW;
    // Passes the real capacity, so a value that grew since the first call fails instead of running
    // past the buffer.
    size = length;
    rc = RegQueryValueExW(reinterpret_cast<HKEY>(key), n.c_str(), nullptr, &t,
                          static_cast<LPBYTE>(buffer), &size);
    if (length_out)
        *length_out = size;
    return rc == ERROR_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

VOID WdfRegistryClose(WDFKEY key) {
    RegCloseKey(reinterpret_cast<HKEY>(key));
}

PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, PCUNICODE_STRING sddl) {
    DWORD e;
    if (winplat::take_injected_failure("WdfControlDeviceInitAllocate", &e))
        return nullptr;
    auto* i = new init_rec;
    i->driver = reinterpret_cast<driver_rec*>(driver);
    i->sddl = text(sddl);
    return reinterpret_cast<PWDFDEVICE_INIT>(i);
}
VOID WdfDeviceInitFree(PWDFDEVICE_INIT init) {
    delete reinterpret_cast<init_rec*>(init);
}
VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG type) {
    reinterpret_cast<init_rec*>(init)->type = type;
}
// With 0x100 already set, adding 0x1 gives 0x101 when or_in is true and 0x1 when it is false.
VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT init, ULONG c, BOOLEAN or_in) {
    auto* i = reinterpret_cast<init_rec*>(init);
    i->characteristics = or_in ? (i->characteristics | c) : c;
}
// Succeeds for any name; a clash with an existing device shows up in WdfDeviceCreate.
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, PCUNICODE_STRING name) {
    reinterpret_cast<init_rec*>(init)->name = text(name);
    return STATUS_SUCCESS;
}

// Turns the gathered settings into a device. The early returns leave *init alone, so the driver
// still has to free it; success frees it and sets it to null. No client can connect yet, because
// the socket comes with the symbolic link.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES, WDFDEVICE* device) {
    DWORD e;
    if (winplat::take_injected_failure("WdfDeviceCreate", &e))
        return static_cast<NTSTATUS>(e);
    auto* i = reinterpret_cast<init_rec*>(*init);
    std::lock_guard<std::mutex> g(g_lock);
    for (device_rec* d : g_devices)
        if (d->name == i->name)
            return STATUS_OBJECT_NAME_COLLISION;
    auto* d = new device_rec;
    d->name = i->name;
    d->sddl = i->sddl;
    d->type = i->type;
    d->characteristics = i->characteristics;
    d->object.DriverObject = &i->driver->object;
    d->object.DeviceType = i->type;
    d->object.Characteristics = i->characteristics;
    // Leads from the plain device object back to its record.
    d->object.DeviceExtension = d;
    // Points at the device created last.
    i->driver->object.DeviceObject = &d->object;
    g_devices.push_back(d);
    delete i;
    *init = nullptr;
    *device = reinterpret_cast<WDFDEVICE>(d);
    return STATUS_SUCCESS;
}

// Opens the socket that clients find by the link's last component: "\DosDevices\Foo" is stored as
// "Foo". A failure to create, bind or listen is reported as a name collision.
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING link) {
    DWORD e;
    if (winplat::take_injected_failure("WdfDeviceCreateSymbolicLink", &e))
        return static_cast<NTSTATUS>(e);
    auto* d = reinterpret_cast<device_rec*>(device);
    std::u16string l = text(link);
    size_t slash = l.rfind(u'\\');
    d->link = slash == std::u16string::npos ? l : l.substr(slash + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = winkplat::wire::socket_name(winplat::test::object_namespace(), d->link);
    memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path));
    // Counts the bytes of the name itself, without a terminator or the unused rest of sun_path.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0)
            close(fd);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // Set before the thread starts, since listen_loop reads it at once.
    d->listen_fd = fd;
    d->listener = std::thread(listen_loop, d);
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device) {
    return &reinterpret_cast<device_rec*>(device)->object;
}

VOID WdfControlFinishInitializing(WDFDEVICE device) {
    reinterpret_cast<device_rec*>(device)->initialized = true;
}

VOID WdfObjectDelete(WDFOBJECT object) {
    std::lock_guard<std::mutex> g(g_lock);
    // Devices are the one kind of object looked up here; another handle has no effect. The
    // function returns right after the erase, which has invalidated the iterator.
    for (auto it = g_devices.begin(); it != g_devices.end(); ++it)
        if (reinterpret_cast<WDFOBJECT>(*it) == object) {
            device_rec* d = *it;
            g_devices.erase(it);
            delete_device(d);
            return;
        }
}

// Installs the device's single queue; a second call replaces the first and ends its handle.
// dispatch reads the queue without a lock, so create it before WdfControlFinishInitializing lets
// clients in.
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES,
                          WDFQUEUE* queue) {
    DWORD e;
    if (winplat::take_injected_failure("WdfIoQueueCreate", &e))
        return static_cast<NTSTATUS>(e);
    auto* d = reinterpret_cast<device_rec*>(device);
    d->queue = std::make_unique<queue_rec>(queue_rec{d, *config});
    if (queue)
        *queue = reinterpret_cast<WDFQUEUE>(d->queue.get());
    return STATUS_SUCCESS;
}

// Gives the start of the shared system buffer, as WdfRequestRetrieveOutputBuffer does, so the
// driver must be done with the input before it writes output. With in_len 4 a minimum of 8 returns
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer,
                                       size_t* length) {
    DWORD e;
    if (winplat::take_injected_failure("WdfRequestRetrieveInputBuffer", &e))
        return static_cast<NTSTATUS>(e);
    auto* r = reinterpret_cast<request_rec*>(request);
    if (r->in_len == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (r->in_len < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    *buffer = r->buffer.data();
    if (length)
        *length = r->in_len;
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer,
                                        size_t* length) {
    DWORD e;
    if (winplat::take_injected_failure("WdfRequestRetrieveOutputBuffer", &e))
        return static_cast<NTSTATUS>(e);
    auto* r = reinterpret_cast<request_rec*>(request);
    if (r->out_len == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (r->out_len < minimum)
        return STATUS_BUFFER_TOO_SMALL;
    *buffer = r->buffer.data();
    // The client's output size, not that of the buffer, which is larger when the input was longer.
    if (length)
        *length = r->out_len;
    return STATUS_SUCCESS;
}

// Kept until WdfRequestComplete; WdfRequestCompleteWithInformation overwrites it.
VOID WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
    reinterpret_cast<request_rec*>(request)->info = information;
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    auto* r = reinterpret_cast<request_rec*>(request);
    r->info = information;
    complete_request(r, status);
}

VOID WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    complete_request(reinterpret_cast<request_rec*>(request), status);
}

// The test and the store happen under the lock cancel_all takes, so there is no gap: either
// cancel_all sees the routine and calls it, or this returns STATUS_CANCELLED, the routine is not
// called and the driver completes the request itself.
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel) {
    auto* r = reinterpret_cast<request_rec*>(request);
    std::lock_guard<std::mutex> g(r->conn->lock);
    if (r->conn->closed || r->cancel_called)
        return STATUS_CANCELLED;
    r->cancel = cancel;
    return STATUS_SUCCESS;
}

// STATUS_CANCELLED means that the cancel routine has run or is about to, and the driver must leave
// the request to it. After success the driver may complete the request.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
    auto* r = reinterpret_cast<request_rec*>(request);
    std::lock_guard<std::mutex> g(r->conn->lock);
    if (r->cancel_called)
        return STATUS_CANCELLED;
    r->cancel = nullptr;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
namespace winkplat::test {

// Relative to HKEY_LOCAL_MACHINE, unlike the \Registry\Machine path that the entry point receives.
std::u16string registry_parameters_path(const std::u16string& service) {
    return u"SYSTEM\\CurrentControlSet\\Services\\" + service + u"\\Parameters";
}

// Loads one driver at a time; a second load is refused until the first is unloaded. The record is
// published before the entry point runs because WdfDriverCreate looks for it, and the lock is
// released first because that call takes it too.
NTSTATUS load_driver(DRIVER_INITIALIZE* entry, const std::u16string& service) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_driver)
            return STATUS_OBJECT_NAME_COLLISION;
        g_driver = new driver_rec;
        g_driver->service = service;
        g_driver->registry_path =
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, g_driver->registry_path.c_str());
    NTSTATUS s = entry(&g_driver->object, &path);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        bugcheck("DriverEntry returned above PASSIVE_LEVEL", 0x0A);
    if (!NT_SUCCESS(s)) {
        // A failed start deletes what the framework made for the driver.
        std::vector<device_rec*> devs;
        {
            std::lock_guard<std::mutex> g(g_lock);
            // Moved out so that delete_device can join its threads without g_lock, which driver
            // code on those threads may need.
            devs.swap(g_devices);
            delete g_driver;
            g_driver = nullptr;
        }
        for (device_rec* d : devs)
            delete_device(d);
    }
    return s;
}

void unload_driver() {
    driver_rec* d;
    {
        std::lock_guard<std::mutex> g(g_lock);
        d = g_driver;
    }
    if (!d)
        return;
    // Called without g_lock, since the driver may delete its devices here through WdfObjectDelete.
    // g_driver is still set, so the parameters key can still be resolved.
    if (d->config.EvtDriverUnload)
        d->config.EvtDriverUnload(reinterpret_cast<WDFDRIVER>(d));
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        bugcheck("unload returned above PASSIVE_LEVEL", 0x0A);
    std::vector<device_rec*> devs;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Takes the devices that the driver left behind.
        devs.swap(g_devices);
        g_driver = nullptr;
    }
    for (device_rec* dv : devs)
        delete_device(dv);
    // Last, because joining the client threads above may still run the driver's cancel routines.
    delete d;
}

bool driver_loaded() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_driver != nullptr;
}

} // namespace winkplat::test
