// Control of the test's own Wi-Fi vendor pipe-client library: what it answers, what it
// saw, and callbacks fired from its own thread.
#pragma once

#include "wlanbridge/ihv_pipe_client.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#define IHV_STUB_API __attribute__((visibility("default")))

namespace ihv_stub {

struct config {
    BOOL init_result = TRUE;
    DWORD pipe_version = 5;
    // Which functions the library fills into the table.
    bool give_connect = true;
    bool give_close = true;
    bool give_register = true;
    bool give_agent_connect = true;
    bool give_send_to_driver = true;
    bool give_send_app = true;
    bool give_free_app = true;
    DWORD connect_result = 0;
    DWORD agent_not_reachable = 0; // first out word of agent connect
    DWORD register_result = 0;
    DWORD send_to_driver_result = 0;
    DWORD send_app_result = 0;
    // Older interface: the reply record's claimed length and data written after it.
    DWORD older_reply_length = 0;
    std::vector<uint8_t> older_reply_data;
    // Newer interface: the raw reply memory and the length reported for it.
    std::vector<uint8_t> app_reply;
    bool app_reply_null = false;
    // Raise this driver message synchronously from inside the newer send, as a
    // library may when the reply and an event cross.
    std::vector<uint8_t> app_event_during_send;
    // Take the connect function out of the client's table when the agent is reached.
    bool drop_connect_on_agent = false;
    // Report the end of the adapter enumeration from inside the initialisation.
    bool enum_complete_during_init = false;
};

struct observed {
    int init_calls = 0;
    DWORD init_version = 0;
    BYTE init_app_id = 0;
    int connect_calls = 0;
    int close_calls = 0;
    std::vector<std::chrono::steady_clock::time_point> agent_calls;
    int register_calls = 0;
    int unregister_calls = 0;
    ULONGLONG register_value = 0;
    DWORD register_size = 0;
    DWORD register_app_id = 0;
    int send_to_driver_calls = 0;
    int send_app_calls = 0;
    HANDLE last_handle = nullptr;
    DWORD last_length = 0;
    std::vector<uint8_t> last_request; // the whole request record
    int free_calls = 0;
    int outstanding_replies = 0;
    std::vector<BYTE*> replies; // handed out and not given back
};

struct state {
    std::mutex lock;
    config cfg;
    observed seen;
    IHV_CALLBACKS callbacks{};
    IHV_PIPE_APIS* client_table = nullptr; // the table the client handed over
};

// The library's state; immortal so that late calls at process exit stay safe.
IHV_STUB_API state& get();
// Resets configuration and observations (callbacks stay as the client gave them).
IHV_STUB_API void reset();
// Runs `f` on the library's own callback thread; flush() waits until all posted work ran.
IHV_STUB_API void post(std::function<void()> f);
IHV_STUB_API void flush();

} // namespace ihv_stub
