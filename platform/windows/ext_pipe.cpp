// Pipes of the stand-in layer. Anonymous pipes are socket pairs; named pipes are stream
// sockets in the abstract namespace that carry length-prefixed messages, so that message
// mode, partial reads (ERROR_MORE_DATA) and the peer's process id work across processes.
#include <windows.h>

#include "ext_internal.h"
#include "ext_test.h"
#include "winplat_handle.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

std::mutex g_ns_lock;
std::string g_ns;
std::set<std::u16string> g_reparse;

std::string pipe_namespace() {
    std::lock_guard<std::mutex> g(g_ns_lock);
    if (!g_ns.empty())
        return g_ns;
    const char* env = getenv("WINPLAT_NAMESPACE");
    return env && *env ? env : "default";
}

std::u16string upper(std::u16string s) {
    for (auto& c : s)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return s;
}

// The pipe name of "\\.\pipe\name" (case-insensitive prefix), or nothing.
bool pipe_name_of(LPCWSTR path, std::u16string* name) {
    if (!path)
        return false;
    std::u16string p = path;
    const std::u16string prefix = u"\\\\.\\PIPE\\";
    if (p.size() <= prefix.size() || upper(p.substr(0, prefix.size())) != prefix)
        return false;
    *name = upper(p.substr(prefix.size()));
    return true;
}

std::string abstract_name(const std::u16string& name) {
    return "winplat-pipe/" + pipe_namespace() + "/" + winplat::to_utf8(name);
}

socklen_t make_addr(const std::u16string& name, sockaddr_un* addr) {
    std::string n = abstract_name(name);
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t len = n.size() < sizeof(addr->sun_path) - 1 ? n.size() : sizeof(addr->sun_path) - 1;
    memcpy(addr->sun_path + 1, n.data(), len);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

// Whether a server listens on the name, read without connecting to it.
bool pipe_exists(const std::u16string& name) {
    std::string want = "@" + abstract_name(name);
    std::ifstream f("/proc/net/unix");
    std::string line;
    while (std::getline(f, line)) {
        size_t pos = line.rfind(' ');
        if (pos != std::string::npos && line.compare(pos + 1, std::string::npos, want) == 0) {
            // Only listening sockets (state 01 with the listen flag) count as servers.
            if (line.find(" 00010000 ") != std::string::npos)
                return true;
        }
    }
    return false;
}

struct listener {
    int fd = -1;
    std::u16string name;
    ~listener() {
        if (fd >= 0)
            close(fd);
    }
};

std::mutex g_listeners_lock;
std::map<std::u16string, std::weak_ptr<listener>> g_listeners;

enum class role { anon, server, client, file };

class pipe_end : public winplat::kernel_object {
public:
    const char* kind() const override { return "pipe"; }
    void on_close() override {
        std::lock_guard<std::mutex> g(lock);
        closing = true;
        if (fd >= 0)
            close(fd);
        fd = -1;
        lst.reset();
    }
    // Starts a connection on new_fd (-1 for none), dropping whatever the last one left unread.
    // The caller holds the lock.
    void attach(int new_fd) {
        fd = new_fd;
        rx.clear();
        msg_off = 0;
        eof = false;
    }
    role r = role::anon;
    int fd = -1;
    bool message_read = false;
    std::shared_ptr<listener> lst;
    std::vector<uint8_t> rx;
    size_t msg_off = 0;
    bool eof = false;
    std::atomic<bool> closing{false};
    std::mutex lock;
};

void set_nonblock(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Reads what the socket holds (waiting up to timeout_ms for the first bytes).
void pump(pipe_end& p, int timeout_ms) {
    if (p.fd < 0 || p.eof)
        return;
    pollfd pf{p.fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0)
        return;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            p.rx.insert(p.rx.end(), buf, buf + n);
            continue;
        }
        if (n == 0)
            p.eof = true;
        break;
    }
}

bool frame_ready(const pipe_end& p, uint32_t* len) {
    if (p.rx.size() < 4)
        return false;
    uint32_t l;
    memcpy(&l, p.rx.data(), 4);
    *len = l;
    return p.rx.size() >= 4 + static_cast<size_t>(l);
}

uint32_t total_available(const pipe_end& p, uint32_t* left_this_message) {
    uint32_t total = 0;
    size_t pos = 0;
    bool first = true;
    while (p.rx.size() >= pos + 4) {
        uint32_t l;
        memcpy(&l, p.rx.data() + pos, 4);
        if (p.rx.size() < pos + 4 + l)
            break;
        uint32_t part = first ? l - static_cast<uint32_t>(p.msg_off) : l;
        if (first && left_this_message)
            *left_this_message = part;
        total += part;
        first = false;
        pos += 4 + l;
    }
    return total;
}

bool send_all(int fd, const void* data, size_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = send(fd, b, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        b += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::shared_ptr<pipe_end> get_pipe(HANDLE h) {
    auto p = winplat::handle_get_as<pipe_end>(h);
    if (!p)
        SetLastError(ERROR_INVALID_HANDLE);
    return p;
}

HANDLE open_client(const std::u16string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    sockaddr_un addr;
    socklen_t len = make_addr(name, &addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto p = std::make_shared<pipe_end>();
    p->r = role::client;
    p->fd = fd;
    SetLastError(ERROR_SUCCESS);
    return winplat::handle_insert(p);
}

// The process at the given end of a named pipe: ours on a handle of that end, the peer's
// credentials on a handle of the other end; any other handle fails with not_peer.
BOOL end_process_id(HANDLE h, PULONG pid, role end, DWORD not_peer) {
    auto p = get_pipe(h);
    if (!p || !pid)
        return FALSE;
    if (p->r == end) {
        *pid = GetCurrentProcessId();
        return TRUE;
    }
    const role other = end == role::server ? role::client : role::server;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (p->r != other || p->fd < 0 ||
        getsockopt(p->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        SetLastError(not_peer);
        return FALSE;
    }
    *pid = static_cast<ULONG>(cred.pid);
    return TRUE;
}

} // namespace

namespace winplat::ext {

int handle_fd(HANDLE h) {
    auto p = winplat::handle_get_as<pipe_end>(h);
    return p ? p->fd : -1;
}

} // namespace winplat::ext

extern "C" {

BOOL WINAPI CreatePipe(PHANDLE rd, PHANDLE wr, LPSECURITY_ATTRIBUTES, DWORD) {
    DWORD e;
    if (winplat::take_injected_failure("CreatePipe", &e))
        return FALSE;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return FALSE;
    }
    shutdown(sv[0], SHUT_WR);
    shutdown(sv[1], SHUT_RD);
    auto r = std::make_shared<pipe_end>();
    r->fd = sv[0];
    auto w = std::make_shared<pipe_end>();
    w->fd = sv[1];
    *rd = winplat::handle_insert(r);
    *wr = winplat::handle_insert(w);
    return TRUE;
}

HANDLE WINAPI CreateNamedPipeW(LPCWSTR path, DWORD open_mode, DWORD pipe_mode, DWORD, DWORD, DWORD,
                               DWORD, LPSECURITY_ATTRIBUTES) {
    DWORD e;
    if (winplat::take_injected_failure("CreateNamedPipeW", &e))
        return INVALID_HANDLE_VALUE;
    std::u16string name;
    if (!pipe_name_of(path, &name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<listener> l;
    {
        std::lock_guard<std::mutex> g(g_listeners_lock);
        l = g_listeners[name].lock();
        if (l && (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        if (!l) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr;
            socklen_t len = make_addr(name, &addr);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
                listen(fd, 64) != 0) {
                if (fd >= 0)
                    close(fd);
                SetLastError(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            l = std::make_shared<listener>();
            l->fd = fd;
            l->name = name;
            g_listeners[name] = l;
        }
    }
    auto p = std::make_shared<pipe_end>();
    p->r = role::server;
    p->lst = l;
    p->message_read = (pipe_mode & PIPE_READMODE_MESSAGE) != 0;
    SetLastError(ERROR_SUCCESS);
    return winplat::handle_insert(p);
}

BOOL WINAPI ConnectNamedPipe(HANDLE h, LPOVERLAPPED) {
    auto p = get_pipe(h);
    if (!p || p->r != role::server) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (p->fd >= 0) {
        SetLastError(ERROR_PIPE_CONNECTED);
        return FALSE;
    }
    std::shared_ptr<listener> l = p->lst;
    if (!l) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    while (!p->closing) {
        pollfd pf{l->fd, POLLIN, 0};
        int r = poll(&pf, 1, 100);
        if (r <= 0)
            continue;
        int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        set_nonblock(fd, false);
        std::lock_guard<std::mutex> g(p->lock);
        p->attach(fd);
        return TRUE;
    }
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
}

BOOL WINAPI DisconnectNamedPipe(HANDLE h) {
    auto p = get_pipe(h);
    if (!p || p->r != role::server)
        return FALSE;
    std::lock_guard<std::mutex> g(p->lock);
    if (p->fd >= 0)
        close(p->fd);
    p->attach(-1);
    return TRUE;
}

BOOL WINAPI WaitNamedPipeW(LPCWSTR path, DWORD timeout) {
    std::u16string name;
    if (!pipe_name_of(path, &name)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    DWORD limit = timeout == NMPWAIT_USE_DEFAULT_WAIT ? 50 : timeout;
    ULONGLONG deadline = GetTickCount64() + limit;
    for (;;) {
        if (pipe_exists(name))
            return TRUE;
        if (timeout != NMPWAIT_WAIT_FOREVER && GetTickCount64() >= deadline) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
        Sleep(10);
    }
}

BOOL WINAPI PeekNamedPipe(HANDLE h, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD total,
                          LPDWORD left) {
    auto p = get_pipe(h);
    if (!p)
        return FALSE;
    std::lock_guard<std::mutex> g(p->lock);
    if (p->fd < 0) {
        SetLastError(p->r == role::server ? ERROR_PIPE_LISTENING : ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (p->r == role::anon) {
        int avail = 0;
        ioctl(p->fd, FIONREAD, &avail);
        if (avail == 0) {
            char c;
            ssize_t n = recv(p->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) {
                SetLastError(ERROR_BROKEN_PIPE);
                return FALSE;
            }
        }
        DWORD copied = 0;
        if (buffer && size && avail > 0) {
            ssize_t n = recv(p->fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
            copied = n > 0 ? static_cast<DWORD>(n) : 0;
        }
        if (read)
            *read = copied;
        if (total)
            *total = static_cast<DWORD>(avail);
        if (left)
            *left = 0;
        return TRUE;
    }
    pump(*p, 0);
    uint32_t this_msg = 0;
    uint32_t avail = total_available(*p, &this_msg);
    if (avail == 0 && p->eof) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    DWORD copied = 0;
    uint32_t len;
    if (buffer && size && frame_ready(*p, &len)) {
        size_t n = len - p->msg_off;
        if (n > size)
            n = size;
        memcpy(buffer, p->rx.data() + 4 + p->msg_off, n);
        copied = static_cast<DWORD>(n);
    }
    if (read)
        *read = copied;
    if (total)
        *total = avail;
    if (left)
        *left = this_msg;
    return TRUE;
}

BOOL WINAPI SetNamedPipeHandleState(HANDLE h, LPDWORD mode, LPDWORD, LPDWORD) {
    DWORD e;
    if (winplat::take_injected_failure("SetNamedPipeHandleState", &e))
        return FALSE;
    auto p = get_pipe(h);
    if (!p)
        return FALSE;
    if (p->r == role::anon || p->r == role::file) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (mode)
        p->message_read = (*mode & PIPE_READMODE_MESSAGE) != 0;
    return TRUE;
}

BOOL WINAPI GetNamedPipeServerProcessId(HANDLE h, PULONG pid) {
    return end_process_id(h, pid, role::server, ERROR_INVALID_HANDLE);
}

BOOL WINAPI GetNamedPipeClientProcessId(HANDLE h, PULONG pid) {
    return end_process_id(h, pid, role::client, ERROR_PIPE_NOT_CONNECTED);
}

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD disposition, DWORD, HANDLE) {
    DWORD e;
    if (winplat::take_injected_failure("CreateFileW", &e))
        return INVALID_HANDLE_VALUE;
    std::u16string name;
    if (winplat::ext::device_link_of(path, &name))
        return winplat::ext::open_device(name, access);
    if (pipe_name_of(path, &name)) {
        if (disposition != OPEN_EXISTING) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return open_client(name);
    }
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
        flags |= O_RDWR;
    else if (access & GENERIC_WRITE)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (disposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        flags |= O_TRUNC;
        break;
    default:
        break;
    }
    int fd = open(winplat::to_utf8(path).c_str(), flags, 0600);
    if (fd < 0) {
        SetLastError(errno == ENOENT   ? ERROR_FILE_NOT_FOUND
                     : errno == EEXIST ? ERROR_FILE_EXISTS
                                       : ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto p = std::make_shared<pipe_end>();
    p->r = role::file;
    p->fd = fd;
    SetLastError(ERROR_SUCCESS);
    return winplat::handle_insert(p);
}

BOOL WINAPI ReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED) {
    DWORD e;
    if (winplat::take_injected_failure("ReadFile", &e))
        return FALSE;
    auto p = get_pipe(h);
    if (!p)
        return FALSE;
    if (read)
        *read = 0;
    if (p->r == role::anon || p->r == role::file) {
        for (;;) {
            ssize_t n = ::read(p->fd, buffer, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            if (n == 0 && p->r == role::anon) {
                SetLastError(ERROR_BROKEN_PIPE);
                return FALSE;
            }
            if (read)
                *read = static_cast<DWORD>(n);
            return TRUE;
        }
    }
    std::lock_guard<std::mutex> g(p->lock);
    if (p->fd < 0) {
        SetLastError(p->r == role::server ? ERROR_PIPE_LISTENING : ERROR_BROKEN_PIPE);
        return FALSE;
    }
    uint32_t len = 0;
    while (!frame_ready(*p, &len)) {
        if (p->eof) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        pump(*p, 100);
    }
    size_t remaining = len - p->msg_off;
    size_t n = remaining < size ? remaining : size;
    memcpy(buffer, p->rx.data() + 4 + p->msg_off, n);
    if (read)
        *read = static_cast<DWORD>(n);
    if (n < remaining) {
        p->msg_off += n;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    p->rx.erase(p->rx.begin(), p->rx.begin() + 4 + len);
    p->msg_off = 0;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE h, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED) {
    DWORD e;
    if (winplat::take_injected_failure("WriteFile", &e))
        return FALSE;
    auto p = get_pipe(h);
    if (!p)
        return FALSE;
    if (written)
        *written = 0;
    if (p->r == role::anon || p->r == role::file) {
        const uint8_t* b = static_cast<const uint8_t*>(buffer);
        DWORD left = size;
        while (left > 0) {
            ssize_t n =
                p->r == role::anon ? send(p->fd, b, left, MSG_NOSIGNAL) : ::write(p->fd, b, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                SetLastError(errno == EPIPE ? ERROR_BROKEN_PIPE : ERROR_INVALID_HANDLE);
                return FALSE;
            }
            b += n;
            left -= static_cast<DWORD>(n);
        }
        if (written)
            *written = size;
        return TRUE;
    }
    if (p->fd < 0) {
        SetLastError(p->r == role::server ? ERROR_PIPE_LISTENING : ERROR_NO_DATA);
        return FALSE;
    }
    uint32_t len = size;
    std::vector<uint8_t> frame(4 + static_cast<size_t>(size));
    memcpy(frame.data(), &len, 4);
    if (size)
        memcpy(frame.data() + 4, buffer, size);
    if (!send_all(p->fd, frame.data(), frame.size())) {
        SetLastError(ERROR_NO_DATA);
        return FALSE;
    }
    if (written)
        *written = size;
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE h) {
    return get_pipe(h) ? TRUE : FALSE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR path) {
    std::u16string name;
    if (pipe_name_of(path, &name)) {
        if (!pipe_exists(name)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_FILE_ATTRIBUTES;
        }
        std::lock_guard<std::mutex> g(g_ns_lock);
        return FILE_ATTRIBUTE_NORMAL | (g_reparse.count(name) ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
    }
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    std::string p = winplat::to_utf8(path);
    if (lstat(p.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attr = 0;
    if (S_ISLNK(st.st_mode)) {
        attr |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target;
        if (stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            attr |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISDIR(st.st_mode)) {
        attr |= FILE_ATTRIBUTE_DIRECTORY;
    }
    return attr ? attr : FILE_ATTRIBUTE_NORMAL;
}

BOOL WINAPI SetHandleInformation(HANDLE h, DWORD, DWORD) {
    // Handles of this layer reach a child only through its standard handles.
    if (!winplat::handle_get(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CallNamedPipeW(LPCWSTR path, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                           LPDWORD read, DWORD timeout) {
    std::u16string name;
    if (!pipe_name_of(path, &name)) {
        SetLastError(ERROR_INVALID_NAME);
        return FALSE;
    }
    if (!pipe_exists(name) && !WaitNamedPipeW(path, timeout))
        return FALSE;
    HANDLE h = open_client(name);
    if (h == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    DWORD written = 0;
    BOOL ok = WriteFile(h, in, in_size, &written, nullptr);
    if (ok)
        ok = ReadFile(h, out, out_size, read, nullptr);
    DWORD le = GetLastError();
    CloseHandle(h);
    SetLastError(le);
    return ok;
}

} // extern "C"

namespace winplat::ext_test {

void pipe_use_private_namespace() {
    std::lock_guard<std::mutex> g(g_ns_lock);
    if (g_ns.empty())
        g_ns = "pid" + std::to_string(getpid());
}

void pipe_mark_reparse_point(const std::u16string& pipe_name, bool on) {
    std::lock_guard<std::mutex> g(g_ns_lock);
    if (on)
        g_reparse.insert(upper(pipe_name));
    else
        g_reparse.erase(upper(pipe_name));
}

} // namespace winplat::ext_test
