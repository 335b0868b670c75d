// User-mode side of kernel devices: a device handle is a sequenced-packet connection to
// the kernel-mode stand-in's device server. A reader thread per handle routes
// completions to the waiting DeviceIoControl calls and answers the driver's questions
// about this process's event handles. VirtualAlloc hands out shared pages.
#include <windows.h>

#include "ext_internal.h"
#include "ext_test.h"
#include "winplat_device_protocol.h"
#include "winplat_handle.h"
#include "winplat_test.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// DeviceIoControl turns each request into a message with its own id, sends it through
// device_handle::call and sleeps until the reader thread stores the matching completion or finds
// the connection gone. lock_ guards the table of waiting requests and the sends, so several
// threads can share one handle. open_device finishes the opening exchange before it creates the
// device_handle, because from then on the reader takes the incoming messages. VirtualAlloc and
// VirtualFree stand apart and share a table of mapping sizes.
thread_local LONG t_last_status = 0;

// Filled by the reader thread under lock_; done is what tells a real answer from a lost
// connection.
struct completion {
    bool done = false;
    LONG status = 0;
    uint64_t info = 0;
    std::vector<uint8_t> out;
};

// Maps the NTSTATUS of a failed request to a last-error value; codes without a case become
// ERROR_GEN_FAILURE.
DWORD win32_error(LONG status) {
    switch (static_cast<uint32_t>(status)) {
    case 0xC000000D: // invalid parameter
    case 0xC00000EF:
    case 0xC00000F0:
        return ERROR_INVALID_PARAMETER;
    case 0xC0000008:
        return ERROR_INVALID_HANDLE;
    case 0xC0000120:
        return ERROR_OPERATION_ABORTED;
    case 0xC0000010:
        return ERROR_INVALID_FUNCTION;
    case 0xC0000022:
        return ERROR_ACCESS_DENIED;
    case 0xC0000017:
    case 0xC000009A:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

class device_handle : public winplat::kernel_object {
public:
    explicit device_handle(int fd) : fd_(fd) {
        // Started in the constructor body, when the members declared after reader_, such as the
        // lock and the table, are already initialised for the new thread to use.
        reader_ = std::thread([this] { read_loop(); });
    }
    ~device_handle() override { stop(); }
    const char* kind() const override { return "device"; }
    void on_close() override { stop(); }

    bool call(DWORD code, const void* in, DWORD in_len, DWORD out_len, completion* result) {
        winkplat::wire::header h{};
        h.type = winkplat::wire::kIoctl;
        h.code = code;
        h.in_len = in_len;
        h.out_len = out_len;
        h.payload = in ? in_len : 0;
        std::unique_lock<std::mutex> lk(lock_);
        if (broken_)
            return false;
        h.id = ++next_id_;
        // A reference into a std::map stays valid while other threads insert and erase their own
        // requests. The entry exists before the send, so a quick answer finds it.
        completion& c = waiting_[h.id];
        if (!send_locked(h, in)) {
            waiting_.erase(h.id);
            return false;
        }
        // The wait gives up lock_, which lets the reader store the answer and other threads send
        // their requests.
        cv_.wait(lk, [&] { return c.done || broken_; });
        // Tests done, not broken_: an answer that arrived just before the connection ended still
        // counts.
        bool ok = c.done;
        if (ok)
            *result = std::move(c);
        waiting_.erase(h.id);
        return ok;
    }

private:
    bool send_locked(const winkplat::wire::header& h, const void* payload) {
        // Header and payload go out in one send because the socket keeps message boundaries, and
        // the other side gets them as one message.
        std::vector<uint8_t> m(sizeof h + h.payload);
        memcpy(m.data(), &h, sizeof h);
        if (h.payload)
            memcpy(m.data() + sizeof h, payload, h.payload);
        // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end
        // the process.
        return send(fd_, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
    }

    void read_loop() {
        std::vector<uint8_t> m(sizeof(winkplat::wire::header) + winkplat::wire::kMaxPayload);
        for (;;) {
            ssize_t n = recv(fd_, m.data(), m.size(), 0);
            winkplat::wire::header h{};
            // Covers the end of the connection (0), an error (-1) and a message too short for a
            // header; each ends the loop.
            if (n < static_cast<ssize_t>(sizeof h))
                break;
            memcpy(&h, m.data(), sizeof h);
            const uint8_t* payload = m.data() + sizeof h;
            std::lock_guard<std::mutex> g(lock_);
            if (h.type == winkplat::wire::kComplete) {
                auto it = waiting_.find(h.id);
                if (it == waiting_.end())
                    continue;
                it->second.done = true;
                it->second.status = h.status;
                it->second.info = h.info;
                // Copies no more than was received, whatever length the header claims. n is at
                // least the header size here, so the subtraction can't wrap.
                it->second.out.assign(payload, payload + std::min<size_t>(h.payload, n - sizeof h));
                // Callers share one condition variable, so all are woken and each checks its own
                // completion.
                cv_.notify_all();
            } else if (h.type == winkplat::wire::kQueryHandle) {
                std::u16string name;
                winkplat::wire::header a{};
                a.type = winkplat::wire::kHandleName;
                a.status =
                    winplat::shared_event_name(reinterpret_cast<HANDLE>(h.handle), &name) ? 0 : -1;
                // The length is in bytes, two for each UTF-16 unit: a name of 5 units is sent as
                // 10. An unknown handle is answered with status -1 and no payload.
                a.payload = a.status == 0 ? static_cast<uint32_t>(name.size() * 2) : 0;
                send_locked(a, name.data());
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        // Wakes the calls still waiting, which then fail, and makes later calls fail before they
        // send.
        broken_ = true;
        cv_.notify_all();
    }

    // Runs from both on_close and the destructor; stop_lock_ and the -1 in fd_ make the second run
    // do nothing.
    void stop() {
        std::lock_guard<std::mutex> g(stop_lock_);
        if (fd_ < 0)
            return;
        // Half-close: the driver cancels what this handle has pending and answers those
        // requests before it closes its end.
        shutdown(fd_, SHUT_WR);
        // A thread can't join itself, hence the check for running on the reader.
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id())
            reader_.join();
        else if (reader_.joinable())
            reader_.detach();
        close(fd_);
        fd_ = -1;
    }

    int fd_;
    std::thread reader_;
    std::mutex lock_;
    std::mutex stop_lock_;
    std::condition_variable cv_;
    std::map<uint64_t, completion> waiting_;
    uint64_t next_id_ = 0;
    bool broken_ = false;
};

std::mutex g_alloc_lock;
std::map<void*, size_t> g_allocations;

} // namespace

namespace winplat::ext {

// Accepts only a single name after the prefix: "\\.\Demo" gives "Demo". The bare prefix is
// refused, and link is written only on success.
bool device_link_of(LPCWSTR path, std::u16string* link) {
    if (!path)
        return false;
    std::u16string p = path;
    const std::u16string prefix = u"\\\\.\\";
    if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::u16string rest = p.substr(prefix.size());
    if (rest.find(u'\\') != std::u16string::npos)
        return false; // "\\.\PIPE\name" and other paths
    *link = rest;
    return true;
}

HANDLE open_device(const std::u16string& link, DWORD) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = winkplat::wire::socket_name(winplat::test::object_namespace(), link);
    memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    winkplat::wire::header h{};
    // The server speaks first, with the result of the open. Until that is accepted this function
    // owns fd and closes it on failure; afterwards the device_handle does.
    ssize_t n = recv(fd, &h, sizeof h, 0);
    if (n != static_cast<ssize_t>(sizeof h) || h.type != winkplat::wire::kOpenResult ||
        h.status != 0) {
        close(fd);
        SetLastError(n != static_cast<ssize_t>(sizeof h)              ? ERROR_FILE_NOT_FOUND
                     : static_cast<uint32_t>(h.status) == 0xC0000022u ? ERROR_ACCESS_DENIED
                                                                      : ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return winplat::handle_insert(std::make_shared<device_handle>(fd));
}

} // namespace winplat::ext

namespace winplat::ext_test {
// Per thread, and unchanged by calls that fail before reaching a device, such as one with a bad
// handle.
LONG last_device_status() {
    return t_last_status;
}
} // namespace winplat::ext_test

extern "C" {

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD in_len, LPVOID out,
                            DWORD out_len, LPDWORD returned, LPOVERLAPPED overlapped) {
    DWORD e;
    if (winplat::take_injected_failure("DeviceIoControl", &e))
        return FALSE;
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto d = winplat::handle_get_as<device_handle>(hDevice);
    if (!d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    completion c;
    if (!d->call(code, in, in ? in_len : 0, out ? out_len : 0, &c)) {
        t_last_status = static_cast<LONG>(0xC000009D); // device not connected
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    t_last_status = c.status;
    // Output is copied even when the status is a failure, and never beyond the caller's buffer.
    if (out && !c.out.empty())
        memcpy(out, c.out.data(), std::min<size_t>(c.out.size(), out_len));
    if (returned)
        *returned = static_cast<DWORD>(c.info);
    // NTSTATUS failures have the top bit set, so they are negative as a LONG; 0xC0000022 ends up
    // as ERROR_ACCESS_DENIED.
    if (c.status < 0) {
        SetLastError(win32_error(c.status));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

LPVOID WINAPI VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
    DWORD e;
    if (winplat::take_injected_failure("VirtualAlloc", &e))
        return nullptr;
    // Supports only committed read-write memory at an address of the system's choosing; a reserve
    // without MEM_COMMIT is refused.
    if (address || !(type & MEM_COMMIT) || protect != PAGE_READWRITE || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = memfd_create("winplat-virtual", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        if (fd >= 0)
            close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping keeps the memory alive by itself, so the descriptor isn't needed any more.
    close(fd);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_alloc_lock);
    // Remembers the size for munmap, since VirtualFree ignores the one it is passed.
    g_allocations[p] = size;
    return p;
}

BOOL WINAPI VirtualFree(LPVOID address, SIZE_T, DWORD type) {
    if (type != MEM_RELEASE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(g_alloc_lock);
    // Only the exact start address matches; an address inside the block, or one already freed, is
    // refused.
    auto it = g_allocations.find(address);
    if (it == g_allocations.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Unmapped and erased under one lock: a concurrent VirtualAlloc that gets the same address
    // can't record it until the old entry is gone.
    munmap(it->first, it->second);
    g_allocations.erase(it);
    return TRUE;
}

} // extern "C"
