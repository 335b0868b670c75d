#include "bandwarden/location.h"

#include "bandwarden/globals.h"
#include "bandwarden/logger.h"
#include "bandwarden/wformat.h"

#include <cstdint>
#include <cstdio>

using bw::LOG_DEBUG;

CInitializeATL g_InitializeATL;
std::atomic<HANDLE> gLocationThreadHandle{nullptr};
std::atomic<DWORD> gLocationThreadId{0};
std::atomic<DWORD> gLocationErrorCount{0};
std::string g_CountryLocationSvc;
std::string g_CountryNLS;

namespace {

constexpr DWORD kCheckEveryMs = 5000;
constexpr ULONGLONG kFirstReportTimeoutMs = 30000;
constexpr int kGeoChars = 1024;

std::mutex s_recordLock;
LocationRecord s_record;

std::u16string s_countryNameSvcW;
std::string s_countryNameSvc;
std::u16string s_countryNameGeoW;
std::string s_countryNameGeo;
bool s_userGeoPending = true;

DWORD report_count() {
    std::lock_guard<std::mutex> g(s_recordLock);
    return s_record.reportCount;
}

std::u16string guid_text(const GUID& g) {
    WCHAR buf[64] = {};
    StringFromGUID2(g, buf, 64);
    return buf;
}

// The friendly name of a two-letter code, or empty.
std::u16string friendly_name(const std::u16string& code) {
    WCHAR buf[kGeoChars] = {};
    std::u16string c = code;
    if (GetGeoInfoEx(c.data(), GEO_FRIENDLYNAME, buf, kGeoChars) <= 0)
        return {};
    return buf;
}

} // namespace

LocationRecord GetLocationRecord() {
    std::lock_guard<std::mutex> g(s_recordLock);
    return s_record;
}

double LocationLatitude() {
    return GetLocationRecord().latitude;
}

double LocationLongitude() {
    return GetLocationRecord().longitude;
}

HRESULT WINAPI CLocationEvents::QueryInterface(const IID& riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ILocationEvents) {
        *ppv = static_cast<ILocationEvents*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG WINAPI CLocationEvents::AddRef() {
    return ++m_refCount;
}

ULONG WINAPI CLocationEvents::Release() {
    ULONG n = --m_refCount;
    if (n == 0)
        delete this;
    return n;
}

HRESULT WINAPI CLocationEvents::OnLocationChanged(const IID& type, ILocationReport* report) {
    if (type != IID_ILatLongReport || !report)
        return S_OK;
    ILatLongReport* ll = nullptr;
    if (report->QueryInterface(IID_ILatLongReport, reinterpret_cast<void**>(&ll)) < 0 || !ll)
        return S_OK;
    SYSTEMTIME st{};
    if (ll->GetTimestamp(&st) >= 0) {
        std::lock_guard<std::mutex> g(m_lock);
        SystemTimeToFileTime(&st, &m_lastReportTime);
    }
    double lat = 0, lon = 0;
    if (ll->GetLatitude(&lat) >= 0 && ll->GetLongitude(&lon) >= 0) {
        bool changed;
        {
            std::lock_guard<std::mutex> g(s_recordLock);
            changed = lat != s_record.latitude || lon != s_record.longitude;
            if (changed)
                ++s_record.reportCount;
            s_record.latitude = lat;
            s_record.longitude = lon;
        }
        if (changed) {
            bw::log_always(LOG_DEBUG, u"[LOCATION SVC] Latitude: %f\n", lat);
            bw::log_always(LOG_DEBUG, u"[LOCATION SVC] Longitude: %f\n", lon);
            SENSOR_ID sensor{};
            if (ll->GetSensorID(&sensor) >= 0)
                bw::log_always(LOG_DEBUG, u"[LOCATION SVC] SensorID: %s\n",
                               guid_text(sensor).c_str());
            double v = 0;
            auto store = [&](double LocationRecord::*field) {
                std::lock_guard<std::mutex> g(s_recordLock);
                s_record.*field = v;
            };
            if (ll->GetAltitude(&v) >= 0) {
                store(&LocationRecord::altitude);
                bw::log_always(LOG_DEBUG, u"[LOCATION SVC] Altitude: %f\n", v);
            } else {
                bw::log_always(LOG_DEBUG, u"[LOCATION SVC] Altitude: Not available.\n");
            }
            if (ll->GetErrorRadius(&v) >= 0) {
                store(&LocationRecord::errorRadius);
                bw::log_always(LOG_DEBUG, u"[LOCATION SVC] Error Radius: %f\n", v);
            }
            if (ll->GetAltitudeError(&v) >= 0) {
                store(&LocationRecord::altitudeError);
                bw::log_always(LOG_DEBUG, u"[LOCATION SVC] Altitude Error: %f\n", v);
            } else {
                bw::log_always(LOG_DEBUG, u"[LOCATION SVC] Altitude Error: Not available.\n");
            }
        }
    }
    ll->Release();
    return S_OK;
}

HRESULT WINAPI CLocationEvents::OnStatusChanged(const IID& type, LOCATION_REPORT_STATUS status) {
    if (type != IID_ILatLongReport)
        return S_OK;
    switch (status) {
    case REPORT_NOT_SUPPORTED:
        ++gLocationErrorCount;
        bw::log_always(LOG_DEBUG, u"\n[LOCATION SVC] No devices detected.\n");
        break;
    case REPORT_ERROR:
        ++gLocationErrorCount;
        bw::log_always(LOG_DEBUG, u"\n[LOCATION SVC] Report error.\n");
        break;
    case REPORT_ACCESS_DENIED:
        ++gLocationErrorCount;
        bw::log_always(LOG_DEBUG, u"\n[LOCATION SVC] Access denied to reports.\n");
        break;
    case REPORT_INITIALIZING:
        bw::log_always(LOG_DEBUG, u"\n[LOCATION SVC] Report is initializing.\n");
        break;
    case REPORT_RUNNING:
        bw::log_always(LOG_DEBUG, u"\n[LOCATION SVC] Running.\n");
        break;
    default:
        break;
    }
    return S_OK;
}

DWORD WINAPI LocationThreadProc(LPVOID) {
    const DWORD reports_before = report_count();
    const DWORD errors_before = gLocationErrorCount;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE);
    if (hr < 0) {
        bw::log_always(LOG_DEBUG,
                       u"LocationThreadProc: CoInitializeEx(NULL, COINIT_MULTITHREADED | "
                       u"COINIT_DISABLE_OLE1DDE) FAILED! 0x%08lx\n",
                       static_cast<unsigned long>(hr));
        bw::log_always(LOG_DEBUG, u"LocationThreadProc: exit (error)\n");
        gLocationThreadHandle = nullptr;
        return 1;
    }
    ILocation* location = nullptr;
    CLocationEvents* sink = nullptr;
    hr = CoCreateInstance(CLSID_Location, nullptr, CLSCTX_ALL, IID_ILocation,
                          reinterpret_cast<void**>(&location));
    if (hr < 0) {
        location = nullptr;
        bw::log_always(LOG_DEBUG,
                       u"LocationThreadProc: spLocation.CoCreateInstance(CLSID_Location) FAILED! "
                       u"0x%08lx\n",
                       static_cast<unsigned long>(hr));
    } else {
        sink = new (std::nothrow) CLocationEvents();
    }
    if (location && sink) {
        IID types[] = {IID_ILatLongReport};
        if (location->RequestPermissions(nullptr, types, 1, FALSE) < 0)
            bw::log_always(LOG_DEBUG, u"LocationThreadProc: Warning: Unable to request "
                                      u"permissions.\n");
        hr = location->RegisterForReport(sink, IID_ILatLongReport, 0);
        bw::log_always(LOG_DEBUG, u"LocationThreadProc: RegisterForReport %i [hr=0x%08lx]\n", 0,
                       static_cast<unsigned long>(hr));
        if (hr >= 0) {
            // The first check at once, then one every 5000 ms.
            const ULONGLONG start = GetTickCount64();
            bool first = true;
            while (!gAbort) {
                if (!first)
                    Sleep(kCheckEveryMs);
                first = false;
                const ULONGLONG elapsed = GetTickCount64() - start;
                const DWORD reports = report_count();
                const DWORD errors = gLocationErrorCount;
                if (reports != reports_before) {
                    bw::log_always(LOG_DEBUG,
                                   u"LocationThreadProc: break after getting 1st report [report "
                                   u"counts: initial %lu, now %lu][%llu secs]\n",
                                   reports_before, reports, elapsed / 1000);
                    break;
                }
                if (errors != errors_before) {
                    bw::log_always(LOG_DEBUG,
                                   u"LocationThreadProc: break after getting 1st report [error "
                                   u"counts: initial %lu, now %lu][%llu secs]\n",
                                   errors_before, errors, elapsed / 1000);
                    break;
                }
                if (elapsed >= kFirstReportTimeoutMs) {
                    bw::log_always(LOG_DEBUG,
                                   u"LocationThreadProc:[REPORT TIMEOUT] break after loop timeout "
                                   u"waiting for 1st report [%llu secs]\n",
                                   elapsed / 1000);
                    break;
                }
            }
            hr = location->UnregisterForReport(IID_ILatLongReport);
            bw::log_always(LOG_DEBUG, u"LocationThreadProc: UnregisterForReport %i [hr=0x%08lx]\n",
                           0, static_cast<unsigned long>(hr));
        }
    }
    if (sink)
        sink->Release();
    if (location)
        location->Release();
    CoUninitialize();
    bw::log_always(LOG_DEBUG, u"LocationThreadProc: exit (normal) <<---------------------\n");
    gLocationThreadHandle = nullptr;
    return 0;
}

std::string GetRegionFromLocationService() {
    if (!s_countryNameSvc.empty())
        return s_countryNameSvc;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE);
    if (hr < 0) {
        printf("GetRegionFromLocationService: CoInitializeEx(NULL, COINIT_MULTITHREADED | "
               "COINIT_DISABLE_OLE1DDE) FAILED! 0x%lx\n",
               static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        fflush(stdout);
        return s_countryNameSvc;
    }
    ILocation* location = nullptr;
    hr = CoCreateInstance(CLSID_Location, nullptr, CLSCTX_ALL, IID_ILocation,
                          reinterpret_cast<void**>(&location));
    if (hr < 0) {
        printf("GetRegionFromLocationService: spLocation.CoCreateInstance(CLSID_Location) "
               "FAILED! 0x%lx\n",
               static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        fflush(stdout);
        CoUninitialize();
        return s_countryNameSvc;
    }
    ILocationReport* report = nullptr;
    ICivicAddressReport* civic = nullptr;
    BSTR country = nullptr;
    if (location->GetReport(IID_ICivicAddressReport, &report) >= 0 && report &&
        report->QueryInterface(IID_ICivicAddressReport, reinterpret_cast<void**>(&civic)) >= 0 &&
        civic && civic->GetCountryRegion(&country) >= 0 && country) {
        const std::u16string code(country);
        g_CountryLocationSvc = bw::to_utf8(code);
        const std::u16string name = friendly_name(code);
        if (!name.empty()) {
            bw::console_w(u"*** GetRegionFromLocationService: %s ==> %s\n", code.c_str(),
                          name.c_str());
            s_countryNameSvcW = name;
            s_countryNameSvc = bw::to_utf8(name);
        }
    }
    if (country)
        SysFreeString(country);
    if (civic)
        civic->Release();
    if (report)
        report->Release();
    location->Release();
    CoUninitialize();
    return s_countryNameSvc;
}

std::string GetCountry() {
    const std::string svc = GetRegionFromLocationService();
    if (!svc.empty()) {
        bw::console_w(u"***** GetCountry: returning result from Location Svc: [%hs]\n",
                      svc.c_str());
        return svc;
    }
    if (s_userGeoPending) {
        WCHAR code[kGeoChars] = {};
        if (GetUserDefaultGeoName(code, kGeoChars) > 0) {
            g_CountryNLS = bw::to_utf8(code);
            const std::u16string name = friendly_name(code);
            if (!name.empty()) {
                s_userGeoPending = false;
                bw::console_w(u"*** GetRegion from NLS: %s ==> %s\n", code, name.c_str());
                s_countryNameGeoW = name;
                s_countryNameGeo = bw::to_utf8(name);
            }
        }
    }
    return s_countryNameGeo;
}
