#include "bandwarden/pipe_client.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/utils.h"

#include <algorithm>
#include <stdexcept>
#include <vector>
#include <winsvc.h>

using bw::LOG_DEBUG;
using bw::LOG_ERROR;

namespace {

constexpr DWORD kReplyBuffer = 1000000;

std::string ts() {
    return GetLogTimestampStringA(false);
}

DWORD service_pid(const WCHAR* name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm)
        return 0;
    DWORD pid = 0;
    if (SC_HANDLE svc = OpenServiceW(scm, name, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS ssp{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&ssp),
                                 sizeof ssp, &needed) &&
            ssp.dwCurrentState == SERVICE_RUNNING)
            pid = ssp.dwProcessId;
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
    return pid;
}

} // namespace

std::u16string JsonEscape(const std::u16string& v) {
    std::u16string out;
    for (char16_t c : v) {
        switch (c) {
        case u'"':
            out += u"\\\"";
            break;
        case u'\\':
            out += u"\\\\";
            break;
        case u'\b':
            out += u"\\b";
            break;
        case u'\f':
            out += u"\\f";
            break;
        case u'\n':
            out += u"\\n";
            break;
        case u'\r':
            out += u"\\r";
            break;
        case u'\t':
            out += u"\\t";
            break;
        default:
            if (c < 0x20) {
                static const char16_t hex[] = u"0123456789abcdef";
                out += u"\\u00";
                out += hex[(c >> 4) & 0xF];
                out += hex[c & 0xF];
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::u16string BuildVARNEventJson(const std::u16string& timestamp, const std::u16string& category,
                                  const std::u16string& type, bool state, const std::u16string& d1,
                                  const std::u16string& d2, const std::u16string& d3,
                                  const std::u16string& d4) {
    std::u16string s = u"{ \"evtNamespace\":\"";
    s += u"VARN";
    s += u"\", \"evtCategory\":\"" + JsonEscape(category);
    s += u"\", \"evtType\":\"" + JsonEscape(type);
    s += u"\", \"evtTimestamp\":\"" + JsonEscape(timestamp);
    s += u"\", \"evtState\":\"";
    s += state ? u"true" : u"false";
    s += u"\", \"evtData1\":\"" + JsonEscape(d1);
    s += u"\", \"evtData2\":\"" + JsonEscape(d2);
    s += u"\", \"evtData3\":\"" + JsonEscape(d3);
    s += u"\", \"evtData4\":\"" + JsonEscape(d4);
    s += u"\", \"evtData5\":\"";
    s += u"data5";
    s += u"\" }";
    return s;
}

std::u16string WrapEventRouterMessage(const std::u16string& event_object) {
    return u"{ \"cmd\":\"EventRouter\", \"type\":\"json1\", \"event\":" + event_object + u" }";
}

CNamedPipeClientBase::CNamedPipeClientBase(const std::u16string& name)
    : m_Name(name), m_path(u"\\\\.\\pipe\\" + name) {}

CNamedPipeClientBase::~CNamedPipeClientBase() {
    ClosePipe();
}

void CNamedPipeClientBase::ClosePipe() {
    if (m_pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(m_pipe);
        m_pipe = INVALID_HANDLE_VALUE;
    }
}

bool CNamedPipeClientBase::ServerIsNetworkService() {
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(m_pipe, &server) || server == 0)
        return false;
    for (const WCHAR* svc : {kVantorServiceName, kNetworkServiceName}) {
        DWORD pid = service_pid(svc);
        if (pid != 0 && pid == server)
            return true;
    }
    return false;
}

void CNamedPipeClientBase::CreateClientPipe() {
    if (m_Name.empty()) {
        bw::log_always(LOG_DEBUG, u"[%S]CNamedPipeClientBase::CreateClientPipe: - m_Name is empty",
                       ts().c_str());
        throw std::runtime_error("CNamedPipeClientBase::CreateClientPipe: m_Name is empty");
    }
    ClosePipe();
    for (;;) {
        HANDLE h =
            CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            m_pipe = h;
            break;
        }
        DWORD le = GetLastError();
        if (le != ERROR_PIPE_BUSY) {
            bw::log_always(LOG_DEBUG,
                           u"[%S]CNamedPipeClientBase::CreateClientPipe: - [wait %lu] "
                           u"CreateFile(%s) FAILED! le=%lu",
                           ts().c_str(), 10000u, m_path.c_str(), le);
            throw std::runtime_error(
                "CNamedPipeClientBase::CreateClientPipe: [nonzero wait] CreateFile() failed");
        }
        if (!WaitNamedPipeW(m_path.c_str(), 10000)) {
            bw::log_always(LOG_DEBUG,
                           u"[%S]CNamedPipeClientBase::CreateClientPipe: - [wait %lu] "
                           u"WaitNamedPipe(%s) FAILED!",
                           ts().c_str(), 10000u, m_path.c_str());
            throw std::runtime_error(
                "CNamedPipeClientBase::CreateClientPipe: [nonzero wait] WaitNamedPipe() failed");
        }
    }
    DWORD attr = GetFileAttributesW(m_path.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
        bw::log_always(
            LOG_DEBUG,
            u"[%S]CNamedPipeClientBase::CreateClientPipe: - CreateFile(%s) FAILED DUE TO "
            u"SYMLINK DETECTINO - attr=0x%08lx",
            ts().c_str(), m_path.c_str(), attr);
        ClosePipe();
        throw std::runtime_error(
            "CNamedPipeClientBase::CreateClientPipe: [wait 0] CreateFile() failed");
    }
    if (!ServerIsNetworkService()) {
        ClosePipe();
        throw std::runtime_error(
            "CNamedPipeClientBase::CreateClientPipe: [wait 0] CreateFile() failed");
    }
}

int CNamedPipeClientBase::SendMessage(const std::u16string& text, std::u16string& reply) {
    if (m_pipe == INVALID_HANDLE_VALUE)
        CreateClientPipe();
    reply.clear();
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(m_pipe, &mode, nullptr, nullptr)) {
        DWORD le = GetLastError();
        ClosePipe();
        bw::log_always(LOG_ERROR,
                       u"[%S]CNamedPipeClientBase::SendMessage: - SetNamedPipeHandleState FAILED! "
                       u"le=%lu",
                       ts().c_str(), le);
        throw std::runtime_error(
            "CNamedPipeClientBase::SendMessage: SetNamedPipeHandleState() failed");
    }
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(text.size() * 2);
    if (!WriteFile(m_pipe, text.data(), bytes, &written, nullptr) || written != bytes) {
        DWORD le = GetLastError();
        ClosePipe();
        bw::log_always(LOG_ERROR,
                       u"[%S]CNamedPipeClientBase::SendMessage: - WriteFile FAILED! le=%lu",
                       ts().c_str(), le);
        throw std::runtime_error("CNamedPipeClientBase::SendMessage: WriteFile()");
    }

    // Wait for the reply: polls 1 ms apart, at most 10000 for the first wait and 2000 for
    // the later ones. No reply in time is no failure: the pipe stays open. A failed read
    // (a message longer than the buffer too) drops what it read and waits again, so the
    // rest of a long message becomes the reply.
    std::vector<char16_t> buf(kReplyBuffer / 2);
    DWORD limit = 10000;
    for (;;) {
        std::fill(buf.begin(), buf.end(), u'\0');
        DWORD polls = 0;
        for (;;) {
            DWORD avail = 0;
            if (PeekNamedPipe(m_pipe, nullptr, 0, nullptr, &avail, nullptr) && avail > 0)
                break;
            if (++polls > limit) {
                bw::log_always(LOG_ERROR,
                               u"[%S]CNamedPipeClientBase::SendMessage: - "
                               u"PeekNamedPipe() HUNG!",
                               ts().c_str());
                return 0;
            }
            Sleep(1);
        }
        limit = 2000;
        DWORD got = 0;
        if (ReadFile(m_pipe, buf.data(), kReplyBuffer, &got, nullptr)) {
            const size_t units = got / 2;
            size_t n = 0;
            while (n < units && buf[n])
                ++n;
            reply.assign(buf.data(), n);
            return 0;
        }
    }
}

int CNamedPipeClientBase::SendPipeMessage(const std::u16string& text, std::u16string& reply) {
    try {
        return SendMessage(text, reply);
    } catch (const std::exception& e) {
        bw::log_always(LOG_DEBUG, u"[%S]CNamedPipeClientBase::SendPipeMessage: - std:exception: %S",
                       ts().c_str(), e.what());
        return -1;
    }
}
