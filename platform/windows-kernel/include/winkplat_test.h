// Test control of the kernel-mode stand-in: not part of the kernel surface. Loads and
// unloads a driver, steps the interrupt-time clock, holds DPCs, work items and an event
// clear, counts pool per tag, shows the filtering engine's objects and drives the WFP
// simulator.
#pragma once

#include "fwpsk.h"
#include "wdf.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace winkplat::test {

// --- Driver. The registry path names HKLM\SYSTEM\CurrentControlSet\Services\<service>;
// its "Parameters" key is what the framework opens for the driver.
KWINPLAT_API NTSTATUS load_driver(DRIVER_INITIALIZE* entry, const std::u16string& service);
// Runs the framework's unload callback and deletes the framework objects left.
KWINPLAT_API void unload_driver();
KWINPLAT_API bool driver_loaded();
KWINPLAT_API std::u16string registry_parameters_path(const std::u16string& service);

// --- Clock. Stepped: interrupt time moves only by advance(); timers fire and timed
// waits end as it passes their deadlines. Real: the monotonic clock.
KWINPLAT_API void use_stepped_clock();
KWINPLAT_API void use_real_clock();
KWINPLAT_API void advance_ms(uint64_t ms);
KWINPLAT_API uint64_t interrupt_time();
// Threads now blocked in a timed or untimed kernel wait (lets a test step the clock
// only once a thread really waits).
KWINPLAT_API int kernel_waiters();
// Blocks until at least n threads wait in the kernel (or the real-time limit passes).
KWINPLAT_API bool wait_for_kernel_waiters(int n, int limit_ms = 5000);
// The same for waits with a timeout (sleeps and timed waits), which only the clock ends.
KWINPLAT_API bool wait_for_timed_waiters(int n, int limit_ms = 5000);

// --- DPCs and work items.
KWINPLAT_API void hold_dpcs(bool hold);
KWINPLAT_API size_t held_dpcs();
KWINPLAT_API size_t run_held_dpcs();
KWINPLAT_API void hold_work_items(bool hold);
KWINPLAT_API size_t held_work_items();
KWINPLAT_API size_t run_held_work_items();
// Waits until no DPC, work item or injection completion is queued or running.
KWINPLAT_API void drain();

// --- Event clears. After hold_next_event_clear, the next thread that calls KeClearEvent
// or KeResetEvent parks before the event changes, until release_event_clear (lets a test
// signal an event between a thread's wake-up and its clear). held_event_clear is the
// event whose clear is parked, null while none is.
KWINPLAT_API void hold_next_event_clear();
KWINPLAT_API PRKEVENT held_event_clear();
KWINPLAT_API void release_event_clear();

// --- Pool: outstanding allocations per tag ("CfeC" as four characters).
KWINPLAT_API size_t pool_count(const char* tag);
KWINPLAT_API std::map<std::string, size_t> pool_outstanding();

// --- Kernel functions that fail on request: winplat::test::fail_next with the kernel
// function's name (a pool allocation also answers to "ExAllocatePool2:<tag>"), the
// failure's NTSTATUS as the error value.

// --- Filtering engine: management objects and registrations.
struct wfp_object {
    std::string kind; // "provider", "sublayer", "callout", "filter"
    GUID key{};
    GUID layer{};
    GUID provider{};
    GUID sublayer{};
    GUID callout{}; // filter action's callout
    UINT32 action = 0;
    std::u16string name, description, service_name;
    UINT32 flags = 0;
    UINT16 weight = 0;
    std::vector<std::pair<GUID, UINT8>> conditions; // field, 8-bit value
    bool dynamic = false;
};
KWINPLAT_API std::vector<wfp_object> wfp_objects(const std::string& kind = {});
KWINPLAT_API size_t wfp_open_sessions();
struct wfp_registration {
    GUID key{};
    UINT32 id = 0;
    UINT32 flags = 0;
};
KWINPLAT_API std::vector<wfp_registration> wfp_registrations();
KWINPLAT_API void wfp_reset(); // forgets persistent objects (a new boot)
// Callout filters added while their callout had no run-time registration: each opened a
// window in which the filter blocked every packet of its layer.
KWINPLAT_API size_t wfp_filters_added_before_callout();

// --- Simulator: flows, packets and what reached the wire or the stack.
struct address {
    UINT16 family = AF_INET;
    UINT8 bytes[16] = {}; // network order
};
KWINPLAT_API address ipv4(const char* dotted);
KWINPLAT_API address ipv6(const char* text);

struct flow_spec {
    address local, remote;
    UINT16 local_port = 0, remote_port = 0;
    UINT8 protocol = 6;
    bool outbound = true; // who opened the connection
    UINT64 process_id = 1234;
    std::u16string process_path; // device path of the image, empty: none
    bool with_process_path = true;
};
struct classify_result {
    FWP_ACTION_TYPE action = FWP_ACTION_NONE; // none: no filter or no write
    bool absorbed = false;
    bool classified = false; // a callout ran
};
// Runs the flow-established layer of the family for a new connection; the flow lives
// until end_flow. Returns the flow id and the verdict.
KWINPLAT_API UINT64 establish_flow(const flow_spec& shape, classify_result* result = nullptr);
// Removes the flow: every flow context associated with it is deleted (flow-delete).
KWINPLAT_API void end_flow(UINT64 flow_id);
KWINPLAT_API UINT64 flow_context(UINT64 flow_id, UINT16 layer_id);

struct packet_options {
    bool outbound = true;
    std::vector<ULONG> mdl_split; // sizes of the first MDLs of the data; the rest in one
    ULONG ip_header_size = 0;     // inbound: data offset past the IP header (0: computed)
    bool loopback = false;
    bool ale_classify_required = false;
    bool injected_by_other = false; // another driver injected it
    UINT64 endpoint_handle = 0x77;
    ULONG interface_index = 5, sub_interface_index = 6;
    ULONG large_send = 0;      // outbound TCP: the list's large-send word (MSS in the low 20 bits)
    UINT32 security_flags = 0; // the list's security information (first word)
};
// A transport packet of the flow: `bytes` is the whole IP packet (IP and transport
// headers and payload); outbound data starts at the transport header, inbound at the
// payload, as on the platform.
KWINPLAT_API classify_result classify_transport(UINT64 flow_id, const std::vector<uint8_t>& bytes,
                                                const packet_options& options = {});
// An outbound IP packet (data starts at the IP header) at the IP-packet layer.
KWINPLAT_API classify_result classify_ip_packet(UINT64 flow_id, const std::vector<uint8_t>& bytes,
                                                const packet_options& options = {});

struct delivered_packet {
    bool to_wire = true;        // false: handed to the local stack (receive injection)
    std::vector<uint8_t> bytes; // what the injection carried, from its data start
    uint64_t interrupt_time = 0;
    UINT16 family = AF_INET;
    bool mac_layer = false; // injected at the MAC layer: bytes are the whole frame
    IF_INDEX interface_index = 0;
    NDIS_PORT_NUMBER ndis_port = 0;
};
KWINPLAT_API std::vector<delivered_packet> delivered();
KWINPLAT_API void clear_delivered();
// Counting only (for long runs): packets are counted but their bytes not kept.
KWINPLAT_API void keep_delivered(bool keep);
KWINPLAT_API uint64_t delivered_bytes(); // since start, bytes as they reached the wire or stack
KWINPLAT_API uint64_t delivered_packets();
// Completions of injected packets run later on a completion thread; with hold set,
// they wait until released.
KWINPLAT_API void hold_completions(bool hold);
KWINPLAT_API size_t run_held_completions();
// --- Bind and connect redirection. A socket binds or connects: the redirect layer of its
// family runs; a callout may change the local address at once or pend the request and
// complete it later from any thread.
struct redirect_spec {
    bool connect = true;   // false: a bind
    address local, remote; // local: all zero (unspecified) unless set
    UINT16 local_port = 0, remote_port = 0;
    UINT8 protocol = 6;
    UINT64 process_id = 1234;
    std::u16string process_path;
    UINT32 layer_flags = 0;    // e.g. FWP_CONDITION_FLAG_IS_REAUTHORIZE
    int earlier_redirects = 0; // redirections of this connection by other drivers
    bool redirected_by_self = false;
};
struct redirect_outcome {
    bool pended = false;                      // pended and not completed yet
    int completions = 0;                      // FwpsCompleteClassify0 calls for the request
    FWP_ACTION_TYPE action = FWP_ACTION_NONE; // of the classify, or of the completion
    bool modified = false;                    // modified layer data applied
    address local;                            // the local address the socket ends up with
    UINT16 local_port = 0;
    size_t open_handles = 0; // classify handles, writable data and redirect handles held
};
// Runs the redirect layer; the request's id (for redirect_state) and the verdict.
KWINPLAT_API UINT64 classify_redirect(const redirect_spec& shape,
                                      classify_result* result = nullptr);
KWINPLAT_API redirect_outcome redirect_state(UINT64 id);
// Blocks until the request has been completed at least once (or the real-time limit).
KWINPLAT_API bool wait_redirect_completed(UINT64 id, int limit_ms = 5000);
KWINPLAT_API void forget_redirects();

// How many net buffer lists of the simulator (and their clones) are still allocated.
KWINPLAT_API size_t live_net_buffer_lists();

} // namespace winkplat::test
