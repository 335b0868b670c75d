// Application classes from the image path of a connection's process.
#include "flowcallout/driver.h"

volatile LONG FortinetFlowCount = 0;

bool PathEndsWith(const ImagePath& p, const char* name) {
    const ULONG n = static_cast<ULONG>(strlen(name)) * 2;
    if (p.length < n + 2)
        return false;
    const UCHAR* tail = p.bytes + p.length - 2 - n;
    for (ULONG i = 0; i < n / 2; ++i)
        if (tail[2 * i] != static_cast<UCHAR>(name[i]) || tail[2 * i + 1] != 0)
            return false;
    return true;
}

bool PathContains(const ImagePath& p, const char* name) {
    const ULONG n = static_cast<ULONG>(strlen(name)) * 2;
    if (p.length < n)
        return false;
    for (ULONG start = 0; start + n <= p.length; ++start) { // odd offsets too
        bool hit = true;
        for (ULONG i = 0; i < n / 2 && hit; ++i)
            hit = p.bytes[start + 2 * i] == static_cast<UCHAR>(name[i]) &&
                  p.bytes[start + 2 * i + 1] == 0;
        if (hit)
            return true;
    }
    return false;
}

namespace {

void Excluded(const CfeFlowContext* c) {
    if (gEtwTraceEnable)
        EtwWriteTrace(
            "PID Excluded From Processing",
            {FWStrN("App Name", c->processPath, static_cast<uint16_t>(c->processPathLength)),
             FNum(EtwField::U16, "Local Port", c->initiatorPort),
             FNum(EtwField::U64, "PID", c->processId)});
}

void TrackOnly(const CfeFlowContext* c) {
    EtwWriteNotify("TrackProcessOnly",
                   {FWStrN("Name", c->processPath, static_cast<uint16_t>(c->processPathLength)),
                    FNum(EtwField::U16, "LocalPort", c->initiatorPort),
                    FNum(EtwField::HEX64, "PID", c->processId)});
}

} // namespace

AppClass ClassifyApplicationPath(CfeFlowContext* c) {
    const ImagePath p{c->processPath, c->processPath ? c->processPathLength : 0};
    if (PathEndsWith(p, "wudfhost.exe"))
        return kAppUnsupported;
    if (!c->processPath || c->processPathLength == 0)
        return kAppOrdinary;
    if (PathEndsWith(p, "zsatunnel.exe")) {
        c->isTunnel = 1;
        Excluded(c);
        return kAppTunnel;
    }
    if (PathEndsWith(p, "tunnelserver.exe") || PathEndsWith(p, "wssad.exe")) {
        c->trackOnly = 1;
        return kAppTrackOnly;
    }
    if (PathContains(p, "\\ctes")) {
        Excluded(c);
        return kAppTrackOnly;
    }
    if (PathContains(p, "tunnel")) {
        c->isTunnel = 1;
        Excluded(c);
        return kAppTunnel;
    }
    if (PathEndsWith(p, "fortisslvpndaemon.exe") || PathEndsWith(p, "fortiesnac.exe") ||
        PathEndsWith(p, "fortitray.exe") || PathEndsWith(p, "update_task.exe")) {
        InterlockedIncrement(&FortinetFlowCount);
        c->fortinetFlow = 1;
        c->trackOnly = 1;
        TrackOnly(c);
        return kAppTrackOnly;
    }
    if (PathEndsWith(p, "f5fpclientw.exe")) {
        c->trackOnly = 1;
        TrackOnly(c);
        return kAppTrackOnly;
    }
    if (PathContains(p, "torrent") || PathContains(p, "bitcomet") || PathEndsWith(p, "torrent.exe"))
        return kAppBulk;
    if (PathEndsWith(p, "smartvpnclient.exe"))
        return kAppUnsupported;
    return kAppOrdinary;
}
