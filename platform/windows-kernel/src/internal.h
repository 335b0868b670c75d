// Shared between the kernel stand-in's modules.
#pragma once

#include "ntddk.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace winkplat::detail {

// The dispatcher lock and the condition every kernel waiter sleeps on.
std::mutex& dispatcher_lock();
void notify_dispatcher(); // call with the lock held or not

[[noreturn]] void bugcheck(const char* what, ULONG code);

// Identity of the user-mode process whose request the current thread serves (set by
// the device server around a dispatch); 0 outside a request.
struct requestor {
    int pid = 0;
    uint32_t uid = 0;
    void* connection = nullptr;
};
requestor& current_requestor();
// The name of a user-mode event handle of the current requestor, asked of its process.
bool resolve_user_event(HANDLE h, std::u16string* name);

// Pool bookkeeping for allocations the layer makes for the driver (net buffers).
void* pool_alloc(size_t size, ULONG tag, bool zero);
void pool_free(void* p, ULONG tag);

// Work that the injection path completes later on another thread.
void post_completion(std::function<void()> work);

std::u16string registry_parameters_key();

} // namespace winkplat::detail

#include "winkplat_test.h"

namespace winkplat::detail {

winkplat::test::classify_result run_layer_by_id(UINT16 layer_id, FWPS_INCOMING_VALUES0* values,
                                                FWPS_INCOMING_METADATA_VALUES0* meta,
                                                void* layer_data, const void* classify_context,
                                                UINT64 flow_id);
bool flow_spec_of(UINT64 flow_id, winkplat::test::flow_spec* shape);

} // namespace winkplat::detail
