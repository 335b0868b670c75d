// Kernel-Mode Driver Framework surface of the stand-in layer: a non-PnP driver with one
// control device, its name and symbolic link, an SDDL checked against each opener, a
// default I/O queue that dispatches device-control requests, cancelable requests and
// the driver's parameters key (read from the registry of the user-mode layer).
#pragma once

#include "ntddk.h"

// Declares the path from driver start to a served request. WdfDriverCreate yields the driver, an
// init block allocated from it collects the name and device settings, and WdfDeviceCreate turns
// that block into a device. The default queue then passes device-control requests to
// EvtIoDeviceControl, and each request must be completed once. The handles are pointers to
// distinct incomplete types, so mixing up two kinds fails to compile and passing one to
// WdfObjectDelete takes a cast.
typedef struct WDFOBJECT__* WDFOBJECT;
typedef struct WDFDRIVER__* WDFDRIVER;
typedef struct WDFDEVICE__* WDFDEVICE;
typedef struct WDFQUEUE__* WDFQUEUE;
typedef struct WDFREQUEST__* WDFREQUEST;
typedef struct WDFKEY__* WDFKEY;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;
#define WDF_NO_HANDLE NULL
#define WDF_NO_OBJECT_ATTRIBUTES NULL

typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

#define WdfDriverInitNonPnpDriver 0x00000001
typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;
inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD add) {
    // Clears the whole structure, so EvtDriverUnload, DriverInitFlags and DriverPoolTag have to be
    // set after this call. Values set earlier are lost.
    RtlZeroMemory(c, sizeof *c);
    c->Size = sizeof *c;
    c->EvtDriverDeviceAdd = add;
}

KWINPLAT_API NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                                      PWDF_OBJECT_ATTRIBUTES attrs, PWDF_DRIVER_CONFIG config,
                                      WDFDRIVER* driver);
KWINPLAT_API PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver);
KWINPLAT_API NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ACCESS_MASK access,
                                                         PWDF_OBJECT_ATTRIBUTES attrs, WDFKEY* key);
KWINPLAT_API NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING name, PULONG value);
KWINPLAT_API NTSTATUS WdfRegistryQueryValue(WDFKEY key, PCUNICODE_STRING name, ULONG length,
                                            PVOID buffer, PULONG length_out, PULONG type);
KWINPLAT_API VOID WdfRegistryClose(WDFKEY key);

// Control device
#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_SECURE_OPEN 0x00000100
KWINPLAT_API PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER driver, PCUNICODE_STRING sddl);
KWINPLAT_API VOID WdfDeviceInitFree(PWDFDEVICE_INIT init);
KWINPLAT_API VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG type);
KWINPLAT_API VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT init, ULONG characteristics,
                                                  BOOLEAN or_in);
KWINPLAT_API NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, PCUNICODE_STRING name);
// Takes the address of the init pointer because success consumes the block and sets the pointer to
// NULL. If creation fails, the caller still owns the block and releases it with WdfDeviceInitFree.
KWINPLAT_API NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attrs,
                                      WDFDEVICE* device);
KWINPLAT_API NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING link);
KWINPLAT_API PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device);
// Comes last, once the symbolic link and the queue exist, because the control device accepts no
// I/O before it.
KWINPLAT_API VOID WdfControlFinishInitializing(WDFDEVICE device);
KWINPLAT_API VOID WdfObjectDelete(WDFOBJECT object);

// Queues and requests
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    // Sequential hands over the next request after the previous one is completed, so a request
    // held back blocks the queue. Parallel lets handlers overlap, so state they share needs a
    // lock.
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual
} WDF_IO_QUEUE_DISPATCH_TYPE;
typedef VOID EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(WDFQUEUE Queue, WDFREQUEST Request,
                                                size_t OutputBufferLength, size_t InputBufferLength,
                                                ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef VOID EVT_WDF_REQUEST_CANCEL(WDFREQUEST Request);
typedef EVT_WDF_REQUEST_CANCEL* PFN_WDF_REQUEST_CANCEL;
typedef struct _WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;
inline VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE type) {
    // EvtIoDeviceControl is null after this and must be assigned before WdfIoQueueCreate, not
    // before this initialiser, which would wipe it.
    RtlZeroMemory(c, sizeof *c);
    c->Size = sizeof *c;
    c->DispatchType = type;
    c->DefaultQueue = TRUE;
}
KWINPLAT_API NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config,
                                       PWDF_OBJECT_ATTRIBUTES attrs, WDFQUEUE* queue);

// Fails when the buffer is shorter than minimum, so a fixed-size structure can be read after
// checking the status alone. With METHOD_BUFFERED the input and output buffers are the same
// memory: copy the needed input before writing output.
KWINPLAT_API NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum,
                                                    PVOID* buffer, size_t* length);
KWINPLAT_API NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum,
                                                     PVOID* buffer, size_t* length);
KWINPLAT_API VOID WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
// For a device-control request, information is the number of output bytes returned to the caller.
// The request and its buffers must not be used after completion.
KWINPLAT_API VOID WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status,
                                                    ULONG_PTR information);
KWINPLAT_API VOID WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
// On failure the cancel callback will not run, and the caller still has to complete the request.
KWINPLAT_API NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel);
// STATUS_CANCELLED means the cancel callback has run or will run and completes the request.
// Completing it here too would finish it twice.
KWINPLAT_API NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request);

// I/O control codes
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0
// Packs the method into bits 0-1, the function into bits 2-13, the access into bits 14-15 and the
// device type above them. CTL_CODE(0x12, 0x800, 0, 0) is 0x120000 | 0x2000 = 0x122000. Nothing is
// masked, so a function above 0xFFF spills into the access bits.
#define CTL_CODE(type, function, method, access)                                                   \
    (((type) << 16) | ((access) << 14) | ((function) << 2) | (method))
