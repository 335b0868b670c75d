// Processes of the stand-in layer: real Linux processes behind process handles, process
// snapshots over /proc, and user tokens.
#include <windows.h>

#include "ext_internal.h"
#include "ext_test.h"
#include "winplat_handle.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Exit statuses of our own children, reaped once and kept for every handle.
struct child_table {
    std::mutex lock;
    std::map<int, DWORD> exited;
    std::map<int, DWORD> requested_code;
};
child_table& children() {
    static child_table* t = new child_table;
    return *t;
}

std::mutex g_access_lock;
DWORD g_last_open_access = 0;

// The fields of /proc/<pid>/stat that we use.
struct proc_stat {
    char state = 0;
    int ppid = 0; // 0 when it could not be read
    std::string name;
};

// False when there is no such file. The name may hold blanks and parentheses, so it spans
// the first '(' to the last ')', and the other fields start after that.
bool read_proc_stat(const std::string& dir, proc_stat* out) {
    FILE* f = fopen((dir + "/stat").c_str(), "r");
    if (!f)
        return false;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* open_paren = strchr(buf, '(');
    const char* close_paren = strrchr(buf, ')');
    int ppid = 0;
    if (close_paren && close_paren[1] == ' ' &&
        sscanf(close_paren + 2, "%c %d", &out->state, &ppid) == 2)
        out->ppid = ppid;
    if (open_paren && close_paren > open_paren)
        out->name.assign(open_paren + 1, close_paren);
    return true;
}

std::string proc_dir(long pid) {
    return "/proc/" + std::to_string(pid);
}

bool pid_alive(int pid, bool is_child, DWORD* code) {
    auto& t = children();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.exited.find(pid);
    if (it != t.exited.end()) {
        if (code)
            *code = it->second;
        return false;
    }
    if (is_child) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            DWORD c;
            auto rq = t.requested_code.find(pid);
            if (rq != t.requested_code.end())
                c = rq->second;
            else if (WIFEXITED(status))
                c = static_cast<DWORD>(WEXITSTATUS(status));
            else
                c = 0xC000013A; // ended by a signal
            t.exited[pid] = c;
            if (code)
                *code = c;
            return false;
        }
        if (r < 0 && errno == ECHILD) {
            t.exited[pid] = 0;
            if (code)
                *code = 0;
            return false;
        }
        return true;
    }
    if (kill(pid, 0) != 0 && errno == ESRCH) {
        if (code)
            *code = 0;
        return false;
    }
    // A zombie has ended too.
    proc_stat st;
    if (read_proc_stat(proc_dir(pid), &st) && st.state == 'Z') {
        if (code)
            *code = 0;
        return false;
    }
    return true;
}

class process_object : public winplat::kernel_object {
public:
    process_object(int pid, bool child, DWORD access) : pid_(pid), child_(child), access_(access) {}
    const char* kind() const override { return "process"; }
    bool waitable() const override { return true; }
    bool cross_process() const override { return true; }
    DWORD try_wait() override {
        return pid_alive(pid_, child_, nullptr) ? WAIT_TIMEOUT : WAIT_OBJECT_0;
    }
    int pid_;
    bool child_;
    DWORD access_;
};

class thread_stub : public winplat::kernel_object {
public:
    explicit thread_stub(std::shared_ptr<process_object> p) : p_(std::move(p)) {}
    const char* kind() const override { return "thread"; }
    bool waitable() const override { return true; }
    bool cross_process() const override { return true; }
    DWORD try_wait() override { return p_->try_wait(); }
    std::shared_ptr<process_object> p_;
};

// The privileges the process token holds, by LUID; the process tokens open now.
std::mutex g_privilege_lock;
std::map<DWORD, bool> g_process_privileges;
int g_open_process_tokens = 0;

struct privilege_name {
    const char16_t* name;
    DWORD luid;
};
// The LUIDs the system gives these privileges.
const privilege_name kPrivileges[] = {
    {u"SeSystemtimePrivilege", 12}, {u"SeShutdownPrivilege", 19}, {u"SeTimeZonePrivilege", 34}};

class token_object : public winplat::kernel_object {
public:
    ~token_object() override {
        if (process) {
            std::lock_guard<std::mutex> g(g_privilege_lock);
            --g_open_process_tokens;
        }
    }
    const char* kind() const override { return "token"; }
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::u16string user;
    DWORD access = TOKEN_ALL_ACCESS;
    bool process = false;
};

struct snapshot_entry {
    DWORD pid;
    DWORD ppid;
    std::u16string exe;
};

class snapshot_object : public winplat::kernel_object {
public:
    const char* kind() const override { return "snapshot"; }
    std::vector<snapshot_entry> entries;
    size_t next = 0;
};

std::string read_link(const std::string& path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    std::string s(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (s.size() > deleted.size() &&
        s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        s.resize(s.size() - deleted.size());
    return s;
}

std::string base_name(const std::string& p) {
    size_t pos = p.rfind('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Windows command-line rules: blanks separate, quotes group, backslashes before a quote.
std::vector<std::string> split_command_line(const std::u16string& cmd) {
    std::vector<std::string> out;
    std::u16string cur;
    bool in_quotes = false, have = false;
    for (size_t i = 0; i < cmd.size();) {
        char16_t c = cmd[i];
        if (c == u'\\') {
            size_t n = 0;
            while (i < cmd.size() && cmd[i] == u'\\') {
                ++n;
                ++i;
            }
            if (i < cmd.size() && cmd[i] == u'"') {
                cur.append(n / 2, u'\\');
                if (n % 2) {
                    cur += u'"';
                    ++i;
                }
            } else {
                cur.append(n, u'\\');
            }
            have = true;
            continue;
        }
        if (c == u'"') {
            in_quotes = !in_quotes;
            have = true;
            ++i;
            continue;
        }
        if ((c == u' ' || c == u'\t') && !in_quotes) {
            if (have)
                out.push_back(winplat::to_utf8(cur));
            cur.clear();
            have = false;
            ++i;
            continue;
        }
        cur += c;
        have = true;
        ++i;
    }
    if (have)
        out.push_back(winplat::to_utf8(cur));
    return out;
}

BOOL create_process(HANDLE token, LPCWSTR app, LPWSTR cmdline, DWORD flags, LPVOID env, LPCWSTR cwd,
                    LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
    std::vector<std::string> argv_s;
    if (cmdline)
        argv_s = split_command_line(cmdline);
    std::string path;
    if (app && *app)
        path = winplat::to_utf8(app);
    else if (!argv_s.empty())
        path = argv_s[0];
    if (path.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (argv_s.empty())
        argv_s.push_back(path);
    if (access(path.c_str(), X_OK) != 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND
                                                         : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<std::string> env_s;
    if (env) {
        if (flags & CREATE_UNICODE_ENVIRONMENT) {
            const WCHAR* p = static_cast<const WCHAR*>(env);
            while (*p) {
                std::u16string kv(p);
                env_s.push_back(winplat::to_utf8(kv));
                p += kv.size() + 1;
            }
        } else {
            const char* p = static_cast<const char*>(env);
            while (*p) {
                env_s.emplace_back(p);
                p += strlen(p) + 1;
            }
        }
    }
    uint32_t uid = 0, gid = 0;
    bool switch_user = false;
    if (token) {
        std::u16string user;
        if (!winplat::ext::token_identity(token, &uid, &gid, &user)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        switch_user = uid != geteuid();
        if (switch_user && geteuid() != 0) {
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
            return FALSE;
        }
    }
    int fd_in = -1, fd_out = -1, fd_err = -1;
    if (si && (si->dwFlags & STARTF_USESTDHANDLES)) {
        fd_in = si->hStdInput ? winplat::ext::handle_fd(si->hStdInput) : -1;
        fd_out = si->hStdOutput ? winplat::ext::handle_fd(si->hStdOutput) : -1;
        fd_err = si->hStdError ? winplat::ext::handle_fd(si->hStdError) : -1;
    }
    std::string cwd_s = cwd ? winplat::to_utf8(cwd) : std::string();

    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        int in = fd_in >= 0 ? fd_in : devnull;
        dup2(in, 0);
        if (fd_out >= 0)
            dup2(fd_out, 1);
        if (fd_err >= 0)
            dup2(fd_err, 2);
        if (!cwd_s.empty() && chdir(cwd_s.c_str()) != 0) {
            int e = errno;
            (void)!write(err_pipe[1], &e, sizeof e);
            _exit(127);
        }
        if (switch_user) {
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(uid, uid, uid) != 0) {
                int e = errno;
                (void)!write(err_pipe[1], &e, sizeof e);
                _exit(127);
            }
        }
        if (env)
            execve(path.c_str(), argv.data(), envp.data());
        else
            execv(path.c_str(), argv.data());
        int e = errno;
        (void)!write(err_pipe[1], &e, sizeof e);
        _exit(127);
    }
    close(err_pipe[1]);
    if (devnull >= 0)
        close(devnull);
    if (pid < 0) {
        close(err_pipe[0]);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    int child_errno = 0;
    ssize_t n = read(err_pipe[0], &child_errno, sizeof child_errno);
    close(err_pipe[0]);
    if (n == sizeof child_errno) {
        int status;
        waitpid(pid, &status, 0);
        SetLastError(child_errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto proc = std::make_shared<process_object>(pid, true, PROCESS_ALL_ACCESS);
    pi->hProcess = winplat::handle_insert(proc);
    pi->hThread = winplat::handle_insert(std::make_shared<thread_stub>(proc));
    pi->dwProcessId = static_cast<DWORD>(pid);
    pi->dwThreadId = static_cast<DWORD>(pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

namespace winplat::ext {

bool token_identity(HANDLE h, uint32_t* uid, uint32_t* gid, std::u16string* user) {
    auto t = winplat::handle_get_as<token_object>(h);
    if (!t)
        return false;
    *uid = t->uid;
    *gid = t->gid;
    if (user)
        *user = t->user;
    return true;
}

HANDLE make_child_process_handle(int pid) {
    return winplat::handle_insert(std::make_shared<process_object>(pid, true, PROCESS_ALL_ACCESS));
}

} // namespace winplat::ext

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID env, LPCWSTR cwd,
                           LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
    DWORD e;
    if (winplat::take_injected_failure("CreateProcessW", &e))
        return FALSE;
    return create_process(nullptr, app, cmdline, flags, env, cwd, si, pi);
}

BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR app, LPWSTR cmdline, LPSECURITY_ATTRIBUTES,
                                 LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID env, LPCWSTR cwd,
                                 LPSTARTUPINFOW si, LPPROCESS_INFORMATION pi) {
    DWORD e;
    if (winplat::take_injected_failure("CreateProcessAsUserW", &e))
        return FALSE;
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return create_process(token, app, cmdline, flags, env, cwd, si, pi);
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL, DWORD pid) {
    DWORD e;
    if (winplat::take_injected_failure("OpenProcess", &e))
        return nullptr;
    {
        std::lock_guard<std::mutex> g(g_access_lock);
        g_last_open_access = access;
    }
    if (pid == 0 || kill(static_cast<pid_t>(pid), 0) != 0) {
        SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A child of ours can be reaped by this handle; anything else is only watched.
    proc_stat st;
    const bool child = read_proc_stat(proc_dir(pid), &st) && st.ppid == getpid();
    return winplat::handle_insert(
        std::make_shared<process_object>(static_cast<int>(pid), child, access));
}

// The process behind a handle opened with any of the rights asked; null with the last error set.
static std::shared_ptr<process_object> process_with(HANDLE h, DWORD rights) {
    auto p = winplat::handle_get_as<process_object>(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(p->access_ & rights)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return p;
}

constexpr DWORD query_rights = PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION;

BOOL WINAPI TerminateProcess(HANDLE h, UINT code) {
    auto p = process_with(h, PROCESS_TERMINATE);
    if (!p)
        return FALSE;
    if (!pid_alive(p->pid_, p->child_, nullptr)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    {
        auto& t = children();
        std::lock_guard<std::mutex> g(t.lock);
        t.requested_code[p->pid_] = code;
    }
    if (kill(p->pid_, SIGKILL) != 0) {
        SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (p->child_) {
        int status;
        waitpid(p->pid_, &status, 0);
        auto& t = children();
        std::lock_guard<std::mutex> g(t.lock);
        t.exited[p->pid_] = code;
    }
    winplat::notify_state_change();
    return TRUE;
}

BOOL WINAPI GetExitCodeProcess(HANDLE h, LPDWORD code) {
    auto p = process_with(h, query_rights);
    if (!p)
        return FALSE;
    DWORD c = 0;
    *code = pid_alive(p->pid_, p->child_, &c) ? STILL_ACTIVE : c;
    return TRUE;
}

DWORD WINAPI GetProcessId(HANDLE h) {
    if (h == GetCurrentProcess())
        return GetCurrentProcessId();
    auto p = winplat::handle_get_as<process_object>(h);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(p->pid_);
}

BOOL WINAPI QueryFullProcessImageNameW(HANDLE h, DWORD, LPWSTR out, PDWORD size) {
    int pid;
    if (h == GetCurrentProcess()) {
        pid = getpid();
    } else {
        auto p = process_with(h, query_rights);
        if (!p)
            return FALSE;
        pid = p->pid_;
    }
    std::string path = read_link(proc_dir(pid) + "/exe");
    if (path.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::u16string w = winplat::to_utf16(path);
    if (!out || !size || *size <= w.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    __builtin_memcpy(out, w.c_str(), (w.size() + 1) * 2);
    *size = static_cast<DWORD>(w.size());
    return TRUE;
}

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if (!(flags & TH32CS_SNAPPROCESS)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DWORD e;
    if (winplat::take_injected_failure("CreateToolhelp32Snapshot", &e))
        return INVALID_HANDLE_VALUE;
    auto snap = std::make_shared<snapshot_object>();
    // The first entry is the system idle process, as on the platform.
    snap->entries.push_back({0, 0, u"[System Process]"});
    if (DIR* d = opendir("/proc")) {
        while (dirent* ent = readdir(d)) {
            char* end = nullptr;
            long pid = strtol(ent->d_name, &end, 10);
            if (!end || *end || pid <= 0)
                continue;
            const std::string dir = proc_dir(pid);
            std::string name = base_name(read_link(dir + "/exe"));
            proc_stat st;
            read_proc_stat(dir, &st);
            if (name.empty())
                name = st.name;
            if (st.state == 'Z' || name.empty())
                continue;
            snap->entries.push_back(
                {static_cast<DWORD>(pid), static_cast<DWORD>(st.ppid), winplat::to_utf16(name)});
        }
        closedir(d);
    }
    return winplat::handle_insert(snap);
}

static BOOL fill_entry(HANDLE h, LPPROCESSENTRY32W pe, bool first) {
    auto s = winplat::handle_get_as<snapshot_object>(h);
    if (!s || !pe || pe->dwSize < sizeof(PROCESSENTRY32W)) {
        SetLastError(!s ? ERROR_INVALID_HANDLE : ERROR_BAD_LENGTH);
        return FALSE;
    }
    if (first)
        s->next = 0;
    if (s->next >= s->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    const auto& e = s->entries[s->next++];
    pe->cntUsage = 0;
    pe->th32ProcessID = e.pid;
    pe->th32ParentProcessID = e.ppid;
    pe->cntThreads = 1;
    size_t n = e.exe.size() < MAX_PATH - 1 ? e.exe.size() : MAX_PATH - 1;
    __builtin_memcpy(pe->szExeFile, e.exe.data(), n * 2);
    pe->szExeFile[n] = 0;
    return TRUE;
}

BOOL WINAPI Process32FirstW(HANDLE h, LPPROCESSENTRY32W pe) {
    return fill_entry(h, pe, true);
}
BOOL WINAPI Process32NextW(HANDLE h, LPPROCESSENTRY32W pe) {
    return fill_entry(h, pe, false);
}

BOOL WINAPI CreateEnvironmentBlock(LPVOID* out, HANDLE token, BOOL inherit) {
    DWORD e;
    if (winplat::take_injected_failure("CreateEnvironmentBlock", &e))
        return FALSE;
    std::vector<std::u16string> vars;
    std::u16string user;
    uint32_t uid = 0, gid = 0;
    bool have_user = token && winplat::ext::token_identity(token, &uid, &gid, &user);
    if (token && !have_user) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (inherit)
        for (char** p = environ; p && *p; ++p) {
            std::string kv = *p;
            if (have_user && (kv.rfind("USERNAME=", 0) == 0 || kv.rfind("USER=", 0) == 0))
                continue;
            vars.push_back(winplat::to_utf16(kv));
        }
    if (have_user) {
        vars.push_back(u"USERNAME=" + user);
        vars.push_back(u"USER=" + user);
    }
    size_t units = 1;
    for (auto& v : vars)
        units += v.size() + 1;
    auto* block = new WCHAR[units];
    size_t pos = 0;
    for (auto& v : vars) {
        __builtin_memcpy(block + pos, v.c_str(), (v.size() + 1) * 2);
        pos += v.size() + 1;
    }
    block[pos] = 0;
    *out = block;
    return TRUE;
}

BOOL WINAPI DestroyEnvironmentBlock(LPVOID env) {
    delete[] static_cast<WCHAR*>(env);
    return TRUE;
}

BOOL WINAPI OpenProcessToken(HANDLE, DWORD access, PHANDLE out) {
    DWORD e;
    if (winplat::take_injected_failure("OpenProcessToken", &e))
        return FALSE;
    auto t = std::make_shared<token_object>();
    t->uid = geteuid();
    t->gid = getegid();
    t->access = access;
    t->process = true;
    {
        std::lock_guard<std::mutex> g(g_privilege_lock);
        ++g_open_process_tokens;
    }
    *out = winplat::handle_insert(t);
    return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR system, LPCWSTR name, PLUID luid) {
    DWORD e;
    if (winplat::take_injected_failure("LookupPrivilegeValueW", &e))
        return FALSE;
    if ((system && *system) || !name || !luid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const auto& p : kPrivileges)
        if (std::u16string(p.name) == name) {
            luid->LowPart = p.luid;
            luid->HighPart = 0;
            return TRUE;
        }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD,
                                  PTOKEN_PRIVILEGES previous, PDWORD length) {
    DWORD e;
    if (winplat::take_injected_failure("AdjustTokenPrivileges", &e))
        return FALSE;
    auto t = winplat::handle_get_as<token_object>(token);
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(t->access & TOKEN_ADJUST_PRIVILEGES)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (previous)
        previous->PrivilegeCount = 0;
    if (length)
        *length = 0;
    if (!t->process) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    std::lock_guard<std::mutex> g(g_privilege_lock);
    if (disable_all) {
        g_process_privileges.clear();
    } else if (state) {
        for (DWORD i = 0; i < state->PrivilegeCount; ++i)
            g_process_privileges[state->Privileges[i].Luid.LowPart] =
                (state->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // extern "C"

namespace winplat::ext_test {

HANDLE make_user_token(uint32_t uid, uint32_t gid, const std::u16string& user) {
    auto t = std::make_shared<token_object>();
    t->uid = uid;
    t->gid = gid;
    t->user = user;
    return winplat::handle_insert(t);
}

DWORD last_open_process_access() {
    std::lock_guard<std::mutex> g(g_access_lock);
    return g_last_open_access;
}

bool process_privilege_enabled(const std::u16string& name) {
    std::lock_guard<std::mutex> g(g_privilege_lock);
    for (const auto& p : kPrivileges)
        if (name == p.name) {
            auto it = g_process_privileges.find(p.luid);
            return it != g_process_privileges.end() && it->second;
        }
    return false;
}

void process_privileges_reset() {
    std::lock_guard<std::mutex> g(g_privilege_lock);
    g_process_privileges.clear();
}

int open_process_tokens() {
    std::lock_guard<std::mutex> g(g_privilege_lock);
    return g_open_process_tokens;
}

} // namespace winplat::ext_test
