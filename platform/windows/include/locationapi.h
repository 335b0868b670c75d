// Windows Location API: the location object, report sinks and the latitude/longitude and
// civic-address reports, over a scripted location service that tests control.
#pragma once

#include <windows.h>

#include "mmdeviceapi.h"
#include "oleauto.h"

#include <optional>
#include <string>
#include <vector>

typedef GUID SENSOR_ID;
struct PROPVARIANT;

typedef enum LOCATION_REPORT_STATUS {
    REPORT_NOT_SUPPORTED = 0,
    REPORT_ERROR = 1,
    REPORT_ACCESS_DENIED = 2,
    REPORT_INITIALIZING = 3,
    REPORT_RUNNING = 4
} LOCATION_REPORT_STATUS;

struct ILocationReport : IUnknown {
    virtual HRESULT WINAPI GetSensorID(SENSOR_ID* pSensorID) = 0;
    virtual HRESULT WINAPI GetTimestamp(SYSTEMTIME* pCreationTime) = 0;
    virtual HRESULT WINAPI GetValue(const PROPERTYKEY& pKey, PROPVARIANT* pValue) = 0;

protected:
    ~ILocationReport() = default;
};

struct ILatLongReport : ILocationReport {
    virtual HRESULT WINAPI GetLatitude(double* pLatitude) = 0;
    virtual HRESULT WINAPI GetLongitude(double* pLongitude) = 0;
    virtual HRESULT WINAPI GetErrorRadius(double* pErrorRadius) = 0;
    virtual HRESULT WINAPI GetAltitude(double* pAltitude) = 0;
    virtual HRESULT WINAPI GetAltitudeError(double* pAltitudeError) = 0;

protected:
    ~ILatLongReport() = default;
};

struct ICivicAddressReport : ILocationReport {
    virtual HRESULT WINAPI GetAddressLine1(BSTR* pbstrAddress1) = 0;
    virtual HRESULT WINAPI GetAddressLine2(BSTR* pbstrAddress2) = 0;
    virtual HRESULT WINAPI GetCity(BSTR* pbstrCity) = 0;
    virtual HRESULT WINAPI GetStateProvince(BSTR* pbstrStateProvince) = 0;
    virtual HRESULT WINAPI GetPostalCode(BSTR* pbstrPostalCode) = 0;
    virtual HRESULT WINAPI GetCountryRegion(BSTR* pbstrCountryRegion) = 0;
    virtual HRESULT WINAPI GetDetailLevel(DWORD* pDetailLevel) = 0;

protected:
    ~ICivicAddressReport() = default;
};

struct ILocationEvents : IUnknown {
    virtual HRESULT WINAPI OnLocationChanged(const IID& reportType,
                                             ILocationReport* pLocationReport) = 0;
    virtual HRESULT WINAPI OnStatusChanged(const IID& reportType,
                                           LOCATION_REPORT_STATUS newStatus) = 0;

protected:
    ~ILocationEvents() = default;
};

struct ILocation : IUnknown {
    virtual HRESULT WINAPI RegisterForReport(ILocationEvents* pEvents, const IID& reportType,
                                             DWORD dwRequestedReportInterval) = 0;
    virtual HRESULT WINAPI UnregisterForReport(const IID& reportType) = 0;
    virtual HRESULT WINAPI GetReport(const IID& reportType, ILocationReport** ppLocationReport) = 0;
    virtual HRESULT WINAPI GetReportStatus(const IID& reportType,
                                           LOCATION_REPORT_STATUS* pStatus) = 0;
    virtual HRESULT WINAPI GetReportInterval(const IID& reportType, DWORD* pMilliseconds) = 0;
    virtual HRESULT WINAPI SetReportInterval(const IID& reportType,
                                             DWORD millisecondsRequested) = 0;
    virtual HRESULT WINAPI GetDesiredAccuracy(const IID& reportType, int* pDesiredAccuracy) = 0;
    virtual HRESULT WINAPI SetDesiredAccuracy(const IID& reportType, int desiredAccuracy) = 0;
    virtual HRESULT WINAPI RequestPermissions(HWND hParent, IID* pReportTypes, ULONG count,
                                              BOOL fModal) = 0;

protected:
    ~ILocation() = default;
};

WINPLAT_API extern const CLSID CLSID_Location;
WINPLAT_API extern const IID IID_ILocation;
WINPLAT_API extern const IID IID_ILocationEvents;
WINPLAT_API extern const IID IID_ILocationReport;
WINPLAT_API extern const IID IID_ILatLongReport;
WINPLAT_API extern const IID IID_ICivicAddressReport;

namespace winplat::location_test {
struct fix {
    double latitude = 0, longitude = 0, error_radius = 0;
    std::optional<double> altitude, altitude_error;
    GUID sensor{};
};
struct service {
    HRESULT permission_hr = S_OK;
    HRESULT register_hr = S_OK;
    // The civic-address report's country or region; none: no civic report.
    std::optional<std::u16string> country;
};
// The location service runs with this behaviour (registers the class of CLSID_Location);
// without a call, creating the location object fails with REGDB_E_CLASSNOTREG.
WINPLAT_API void set_service(const service& s);
WINPLAT_API void reset();
// Reports and statuses go to every registered latitude/longitude sink, on a thread of the
// service; they return when the sinks have run.
WINPLAT_API void deliver_fix(const fix& f);
WINPLAT_API void deliver_status(LOCATION_REPORT_STATUS status);
WINPLAT_API int registrations();
WINPLAT_API long live_objects();
// The user's geographic setting (a two-letter code); none: GetUserDefaultGeoName fails.
WINPLAT_API void set_user_geo(std::optional<std::u16string> code);
} // namespace winplat::location_test

WINPLAT_BEGIN_C
#define GEO_FRIENDLYNAME 8
typedef DWORD GEOTYPE;
// Geographic data for a two-letter code; 0 for a code the table does not know.
WINPLAT_API int WINAPI GetGeoInfoEx(LPWSTR location, GEOTYPE query, LPWSTR geoData,
                                    int geoDataCount);
WINPLAT_API int WINAPI GetUserDefaultGeoName(LPWSTR geoName, int geoNameCount);
WINPLAT_END_C
