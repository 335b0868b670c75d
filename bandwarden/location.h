// Where the machine is: a one-time position fix from the Location API, and the country for
// the trace events (the location service's civic address, else the user's Windows setting).
#pragma once

#include <windows.h>

#include <locationapi.h>

#include <atomic>
#include <mutex>
#include <string>

struct LocationRecord {
    double altitude = 0;
    double altitudeError = 0;
    DWORD reportCount = 0;
    double errorRadius = 0;
    double latitude = 0;
    double longitude = 0;
};

// The sink of latitude/longitude reports; the Location API calls it on threads of its own.
class CLocationEvents : public ILocationEvents {
public:
    CLocationEvents() = default;
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override;
    ULONG WINAPI AddRef() override;
    ULONG WINAPI Release() override;
    HRESULT WINAPI OnLocationChanged(const IID& reportType, ILocationReport* report) override;
    HRESULT WINAPI OnStatusChanged(const IID& reportType, LOCATION_REPORT_STATUS status) override;

    FILETIME m_lastReportTime{};

private:
    virtual ~CLocationEvents() = default;
    std::atomic<ULONG> m_refCount{1};
    std::mutex m_lock;
};

// The module object that lets such objects be created, for the program's whole life.
struct CInitializeATL {};
extern CInitializeATL g_InitializeATL;

extern std::atomic<HANDLE> gLocationThreadHandle;
extern std::atomic<DWORD> gLocationThreadId;
extern std::atomic<DWORD> gLocationErrorCount;
// The country codes as last obtained (the location service's and the user setting's).
extern std::string g_CountryLocationSvc;
extern std::string g_CountryNLS;

DWORD WINAPI LocationThreadProc(LPVOID);
// A copy of the location record, taken under its lock.
LocationRecord GetLocationRecord();
double LocationLatitude();
double LocationLongitude();
std::string GetRegionFromLocationService();
std::string GetCountry();
