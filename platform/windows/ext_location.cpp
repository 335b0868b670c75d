// The Location API over a scripted location service, and the geographic data of NLS.
#include <windows.h>

#include "ext_internal.h"

#include "locationapi.h"
#include "winplat_handle.h"

#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// Plays the Windows Location service for tests and answers two NLS geography calls. A test's
// set_service stores the script in s_service and registers the class factory, after which
// CoCreateInstance can make location objects. These put event sinks into the shared list s_sinks,
// and deliver_fix and deliver_status call the sinks in it through to_sinks. Of the geography
// calls, GetUserDefaultGeoName reads the region a test sets and GetGeoInfoEx a fixed table. reset
// empties script, sinks and user region and takes the factory away again.
const CLSID CLSID_Location = {
    0xE5B8E079, 0xEE6D, 0x4E33, {0xA4, 0x38, 0xC8, 0x7F, 0x2E, 0x95, 0x92, 0x54}};
const IID IID_ILocation = {
    0xAB2ECE69, 0x56D9, 0x4F28, {0xB5, 0x25, 0xDE, 0x1B, 0x0E, 0xE4, 0x42, 0x37}};
const IID IID_ILocationEvents = {
    0xCAE02BBF, 0x798B, 0x4508, {0xA2, 0x07, 0x35, 0xA7, 0x90, 0x6D, 0xC7, 0x3D}};
const IID IID_ILocationReport = {
    0xC8B7F7EE, 0x75D0, 0x4DB9, {0xB6, 0x2D, 0x7A, 0x0F, 0x36, 0x9C, 0xA4, 0x56}};
const IID IID_ILatLongReport = {
    0x7FED806D, 0x0EF8, 0x4F07, {0x80, 0xAC, 0x36, 0xA0, 0xBE, 0xAE, 0x31, 0x34}};
const IID IID_ICivicAddressReport = {
    0xC0B19F70, 0x4ADF, 0x445D, {0x87, 0xF2, 0xCA, 0xD8, 0xFD, 0x71, 0x17, 0x92}};

namespace {

using winplat::location_test::fix;
using winplat::location_test::service;

std::atomic<long> s_live{0};
// Guards s_service, s_sinks and s_user_geo. Sinks are called without it, since a sink may register
// or unregister from inside its callback and the mutex is not recursive.
std::mutex s_lock;
service s_service;
// Holds one reference per entry. A sink registered twice stands here twice and is then called
// twice.
std::vector<ILocationEvents*> s_sinks;
std::optional<std::u16string> s_user_geo;

// Built on the first call, so it does not depend on the order in which globals are initialised.
// Keys match exactly: "us" does not find "US".
const std::map<std::u16string, std::u16string>& geo_names() {
    static const std::map<std::u16string, std::u16string> names = {
        {u"US", u"United States"},  {u"DE", u"Germany"}, {u"FR", u"France"},
        {u"GB", u"United Kingdom"}, {u"JP", u"Japan"},   {u"CA", u"Canada"},
        {u"IN", u"India"},          {u"BR", u"Brazil"},  {u"AU", u"Australia"}};
    return names;
}

template <class I>
using object = winplat::ext::counted<I, s_live>;

// Shared part of both report kinds. latlong_report fills m_sensor from its fix, while civic_report
// leaves it at its default.
template <class I>
class report : public object<I> {
public:
    HRESULT WINAPI GetSensorID(SENSOR_ID* out) override {
        if (!out)
            return E_POINTER;
        *out = m_sensor;
        return S_OK;
    }
    HRESULT WINAPI GetTimestamp(SYSTEMTIME* out) override {
        if (!out)
            return E_POINTER;
        // The time of this call, not of the fix, so asking one report twice can give two answers.
        GetSystemTime(out);
        return S_OK;
    }
    HRESULT WINAPI GetValue(const PROPERTYKEY&, PROPVARIANT*) override { return E_NOTIMPL; }

protected:
    GUID m_sensor{};
};

class latlong_report : public report<ILatLongReport> {
public:
    explicit latlong_report(const fix& f) : m_f(f) { m_sensor = f.sensor; }
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        // One pointer serves the three ids, because ILatLongReport derives from ILocationReport
        // and that from IUnknown.
        if (riid == IID_IUnknown || riid == IID_ILocationReport || riid == IID_ILatLongReport) {
            *ppv = static_cast<ILatLongReport*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT WINAPI GetLatitude(double* v) override { return give(v, m_f.latitude); }
    HRESULT WINAPI GetLongitude(double* v) override { return give(v, m_f.longitude); }
    HRESULT WINAPI GetErrorRadius(double* v) override { return give(v, m_f.error_radius); }
    HRESULT WINAPI GetAltitude(double* v) override { return give(v, m_f.altitude); }
    HRESULT WINAPI GetAltitudeError(double* v) override { return give(v, m_f.altitude_error); }

private:
    static HRESULT give(double* out, std::optional<double> v) {
        if (!out)
            return E_POINTER;
        // A value the fix leaves out, such as an altitude, is an error and *out stays as it was,
        // so it cannot be taken for a measured 0.
        if (!v)
            return static_cast<HRESULT>(0x80070490); // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
        *out = *v;
        return S_OK;
    }
    // A copy, so a sink may keep the report after deliver_fix has returned.
    fix m_f;
};

class civic_report : public report<ICivicAddressReport> {
public:
    explicit civic_report(std::u16string country) : m_country(std::move(country)) {}
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ILocationReport ||
            riid == IID_ICivicAddressReport) {
            *ppv = static_cast<ICivicAddressReport*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT WINAPI GetAddressLine1(BSTR* out) override { return text(out, u""); }
    HRESULT WINAPI GetAddressLine2(BSTR* out) override { return text(out, u""); }
    HRESULT WINAPI GetCity(BSTR* out) override { return text(out, u""); }
    HRESULT WINAPI GetStateProvince(BSTR* out) override { return text(out, u""); }
    HRESULT WINAPI GetPostalCode(BSTR* out) override { return text(out, u""); }
    HRESULT WINAPI GetCountryRegion(BSTR* out) override { return text(out, m_country); }
    HRESULT WINAPI GetDetailLevel(DWORD* out) override {
        if (!out)
            return E_POINTER;
        *out = 1;
        return S_OK;
    }

private:
    // Each call allocates a new BSTR that the caller must free with SysFreeString; until then it
    // shows in live_bstrs.
    static HRESULT text(BSTR* out, const std::u16string& s) {
        if (!out)
            return E_POINTER;
        *out = SysAllocString(s.c_str());
        return S_OK;
    }
    std::u16string m_country;
};

class location : public object<ILocation> {
public:
    HRESULT WINAPI QueryInterface(const IID& riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ILocation) {
            *ppv = static_cast<ILocation*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Adds the sink to the global list for delivery and to m_own, so that this object can later
    // find its own registrations. The interval argument is ignored.
    HRESULT WINAPI RegisterForReport(ILocationEvents* sink, const IID& type, DWORD) override {
        if (!sink)
            return E_POINTER;
        std::lock_guard<std::mutex> g(s_lock);
        // The scripted failure comes before the type check, so it is returned for a wrong type
        // too.
        if (s_service.register_hr < 0)
            return s_service.register_hr;
        if (type != IID_ILatLongReport)
            return E_INVALIDARG;
        sink->AddRef();
        s_sinks.push_back(sink);
        m_own.push_back(sink);
        return S_OK;
    }
    // Takes back what this object registered, whatever type is passed. One global entry goes per
    // registration: if two location objects registered the same sink, unregistering one leaves the
    // other's entry. After reset nothing is found, so no reference is released twice.
    HRESULT WINAPI UnregisterForReport(const IID&) override {
        std::lock_guard<std::mutex> g(s_lock);
        for (ILocationEvents* own : m_own)
            for (auto it = s_sinks.begin(); it != s_sinks.end(); ++it)
                if (*it == own) {
                    // erase makes the iterator invalid, so the inner loop has to end before it
                    // steps on.
                    s_sinks.erase(it);
                    own->Release();
                    break;
                }
        m_own.clear();
        return S_OK;
    }
    // Hands out civic reports alone, and those only when the script names a country. Fixes reach a
    // program through its sink, not from here. The new report's first reference passes to the
    // caller.
    HRESULT WINAPI GetReport(const IID& type, ILocationReport** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        std::lock_guard<std::mutex> g(s_lock);
        if (type != IID_ICivicAddressReport || !s_service.country)
            return static_cast<HRESULT>(0x80070490);
        *out = static_cast<ICivicAddressReport*>(new civic_report(*s_service.country));
        return S_OK;
    }
    HRESULT WINAPI GetReportStatus(const IID&, LOCATION_REPORT_STATUS*) override {
        return E_NOTIMPL;
    }
    HRESULT WINAPI GetReportInterval(const IID&, DWORD*) override { return E_NOTIMPL; }
    HRESULT WINAPI SetReportInterval(const IID&, DWORD) override { return E_NOTIMPL; }
    HRESULT WINAPI GetDesiredAccuracy(const IID&, int*) override { return E_NOTIMPL; }
    HRESULT WINAPI SetDesiredAccuracy(const IID&, int) override { return E_NOTIMPL; }
    HRESULT WINAPI RequestPermissions(HWND, IID*, ULONG, BOOL) override {
        std::lock_guard<std::mutex> g(s_lock);
        return s_service.permission_hr;
    }

private:
    // Without references of their own, as the one held in s_sinks counts. A pointer here may
    // outlive its sink after reset, so it is compared with the list before it is used.
    std::vector<ILocationEvents*> m_own;
};

winplat::ext::static_factory<location> s_factory;

// Runs call for the sinks registered at this moment, on a new thread, and returns when they have
// finished. A caller must not hold a lock that a sink's callback takes, or the join never ends.
template <class Call>
void to_sinks(Call call) {
    std::vector<ILocationEvents*> targets;
    {
        std::lock_guard<std::mutex> g(s_lock);
        targets = s_sinks;
        // The extra references keep the sinks alive if one unregisters itself or another during
        // the calls.
        for (auto* s : targets)
            s->AddRef();
    }
    std::thread t([&] {
        for (auto* s : targets)
            call(s);
    });
    // The thread uses targets and call by reference, so both must outlive it.
    t.join();
    for (auto* s : targets)
        s->Release();
}

// Returns the characters written with the terminator: "Japan" needs count 6 and gives 6. With
// count 5 or a null buffer it returns 0 and writes nothing.
int copy_out(const std::u16string& s, LPWSTR out, int count) {
    const int need = static_cast<int>(s.size()) + 1;
    if (!out || count < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(out, s.c_str(), need * sizeof(WCHAR));
    return need;
}

} // namespace

namespace winplat::location_test {

// Replaces the script but keeps the sinks already registered, so a test can change answers midway.
void set_service(const service& s) {
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_service = s;
    }
    winplat::com_test::register_class_object(CLSID_Location, &s_factory);
}

void reset() {
    std::vector<ILocationEvents*> drop;
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_service = service{};
        // The sinks move out under the lock and are released after it, since a last Release runs
        // the sink's own code.
        drop.swap(s_sinks);
        s_user_geo.reset();
    }
    for (auto* s : drop)
        s->Release();
    winplat::com_test::register_class_object(CLSID_Location, nullptr);
}

// Gives each sink a report of its own.
void deliver_fix(const fix& f) {
    to_sinks([&](ILocationEvents* s) {
        auto* r = new latlong_report(f);
        s->OnLocationChanged(IID_ILatLongReport, static_cast<ILatLongReport*>(r));
        // Drops the creation reference. The report lives on if the sink took one, and then counts
        // in live_objects.
        r->Release();
    });
}

// Carries the latitude and longitude id because RegisterForReport accepts no other type.
void deliver_status(LOCATION_REPORT_STATUS status) {
    to_sinks([&](ILocationEvents* s) { s->OnStatusChanged(IID_ILatLongReport, status); });
}

// Counts registrations, not distinct sinks.
int registrations() {
    std::lock_guard<std::mutex> g(s_lock);
    return static_cast<int>(s_sinks.size());
}

long live_objects() {
    return s_live.load();
}

// With nullopt, GetUserDefaultGeoName fails with ERROR_NOT_FOUND.
void set_user_geo(std::optional<std::u16string> code) {
    std::lock_guard<std::mutex> g(s_lock);
    s_user_geo = std::move(code);
}

} // namespace winplat::location_test

extern "C" {

// Answers the friendly name alone. Another query and an unlisted region both give
// ERROR_INVALID_PARAMETER, while a short buffer gives ERROR_INSUFFICIENT_BUFFER from copy_out.
int WINAPI GetGeoInfoEx(LPWSTR loc, GEOTYPE query, LPWSTR data, int count) {
    if (!loc || query != GEO_FRIENDLYNAME) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto it = geo_names().find(loc);
    if (it == geo_names().end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return copy_out(it->second, data, count);
}

int WINAPI GetUserDefaultGeoName(LPWSTR name, int count) {
    std::optional<std::u16string> code;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // Copied so that the text stays valid after the lock is gone, even if a test changes the
        // region meanwhile.
        code = s_user_geo;
    }
    if (!code) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    return copy_out(*code, name, count);
}

} // extern "C"
