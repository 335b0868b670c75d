// Client of the network service's message-mode event pipe.
#pragma once

#include <windows.h>

#include <string>

class CNamedPipeClientBase {
public:
    explicit CNamedPipeClientBase(const std::u16string& name);
    virtual ~CNamedPipeClientBase();

    // 0 when the message was sent and answered, -1 on any failure (logged).
    int SendPipeMessage(const std::u16string& text, std::u16string& reply);
    // 0 when sent and answered; throws std::runtime_error on every failure.
    int SendMessage(const std::u16string& text, std::u16string& reply);
    void CreateClientPipe();
    void ClosePipe();
    void Shutdown() { ClosePipe(); }
    bool IsOpen() const { return m_pipe != INVALID_HANDLE_VALUE; }
    const std::u16string& PipePath() const { return m_path; }

    std::u16string m_Name;

private:
    bool ServerIsNetworkService();
    std::u16string m_path;
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
};

// The event object text of a pipe message.
std::u16string BuildVARNEventJson(const std::u16string& timestamp, const std::u16string& category,
                                  const std::u16string& type, bool state,
                                  const std::u16string& data1, const std::u16string& data2,
                                  const std::u16string& data3, const std::u16string& data4);
// The whole message: the command wrapper around an event object.
std::u16string WrapEventRouterMessage(const std::u16string& event_object);
std::u16string JsonEscape(const std::u16string& value);
