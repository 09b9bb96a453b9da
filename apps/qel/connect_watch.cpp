// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "connect_watch.hpp"

#include <cstdint>

namespace qel::cli {

ConnectWatch::ConnectWatch(zmq::context_t& ctx, zmq::socket_t& sock, std::chrono::milliseconds after,
                           silence_fn on_silence)
    : m_monitor(ctx, sock,
                ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                    ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL,
                [this](const SocketEvent& ev) { seen(ev.id); })
{
    if (on_silence)
        m_silence = std::thread([this, after, on_silence = std::move(on_silence)] { wait_silence(after, on_silence); });
}

ConnectWatch::~ConnectWatch()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_silence.joinable()) m_silence.join();
    m_monitor.stop();
}

void ConnectWatch::seen(std::uint64_t event)
{
    if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
        m_state = state_e::accepted;
    else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH && m_state != state_e::accepted)
        m_state = state_e::refused;
    else if (m_state == state_e::nothing)  // connected, or its handshake failed
        m_state = state_e::connected;
    // Under the lock, so the silence thread cannot miss it between its check and its wait.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void ConnectWatch::wait_silence(std::chrono::milliseconds after, const silence_fn& on_silence)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, after, [this] { return m_stop || m_state == state_e::accepted; });
    if (m_stop || m_state == state_e::accepted) return;
    lock.unlock();
    on_silence(m_state);
}

std::string ConnectWatch::why_silent(state_e state, const std::string& endpoint, const std::string& service,
                                     const std::string& socket_kind)
{
    switch (state) {
    case state_e::accepted:
        if (service.compare(0, 4, "mmi.") == 0) return "the broker there is connected but did not answer";
        return "the broker there is connected, but no worker of " + service + " answered (qel mmi " +
               endpoint + " " + service + " tells whether it has one)";
    case state_e::refused:
        return "the peer there refused this end's security handshake (keys or credentials)";
    case state_e::connected:
        // A broker of the matching family completes the handshake at once; one of the
        // other family fails it or closes the connection.
        return "something listens there but did not take this end's " + socket_kind +
               " socket; a ROUTER broker takes --socket dealer (the default), a SERVER broker --socket client";
    case state_e::nothing:
        break;
    }
    return "nothing answers there; is a broker running (qel broker " + endpoint + ")?";
}

}  // namespace qel::cli
