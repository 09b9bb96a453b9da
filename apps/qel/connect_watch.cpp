// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "connect_watch.hpp"

#include <cstdint>

namespace qel::cli {

// Follows one socket's connection through its monitor and reduces the events to a single state.
// seen() takes each event and updates the atomic state, while an optional second thread waits for
// a finished handshake and calls on_silence if none comes in time. The mutex and condition
// variable serve to wake that thread early, on acceptance or destruction. why_silent turns a state
// into advice for the user.
ConnectWatch::ConnectWatch(zmq::context_t& ctx, zmq::socket_t& sock, std::chrono::milliseconds after,
                           silence_fn on_silence)
    : m_monitor(ctx, sock,
                ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                    ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL,
                [this](const SocketEvent& ev) { seen(ev); })
{
    // Without a callback there is no thread, and the watch only records the state. The callback is
    // moved into the thread's closure, so it lives as long as the thread needs it.
    if (on_silence)
        m_silence = std::thread([this, after, on_silence = std::move(on_silence)] { wait_silence(after, on_silence); });
}

ConnectWatch::~ConnectWatch()
{
    {
        // Set under the lock, or the thread could test m_stop, miss the notification and sleep out
        // the full time.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    // Waits for a callback already running as well, so destruction can take as long as on_silence
    // does.
    if (m_silence.joinable()) m_silence.join();
    m_monitor.stop();
}

void ConnectWatch::seen(const SocketEvent& event)
{
    // The first matching branch wins. A refused peer that is tried again sends CONNECTED, which
    // changes nothing since the state is no longer nothing; a later success still moves it to
    // accepted, which is final.
    const state_e was = m_state;
    if (event.id == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
        m_state = state_e::accepted;
    else if (was == state_e::accepted)
        ;  // one connection spoke: later failures of others do not undo it
    else if (event.id == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH)
        m_state = state_e::refused;
    else if (event.id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL && event.value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
        m_state = state_e::mechanism;
    else if (event.id == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL && was != state_e::refused && was != state_e::mechanism)
        m_state = state_e::closed;
    else if (was == state_e::nothing)  // connected, or its handshake failed
        m_state = state_e::connected;
    // Under the lock, so the silence thread cannot miss it between its check and its wait.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void ConnectWatch::wait_silence(std::chrono::milliseconds after, const silence_fn& on_silence)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Other events wake the thread too, but the predicate sends it back to wait for the rest of
    // the time.
    m_changed.wait_for(lock, after, [this] { return m_stop || m_state == state_e::accepted; });
    if (m_stop || m_state == state_e::accepted) return;
    // The callback runs unlocked, so that seen() and the destructor can take the mutex meanwhile.
    lock.unlock();
    on_silence(m_state);
}

std::string ConnectWatch::why_silent(state_e state, const std::string& endpoint, const std::string& service,
                                     const std::string& socket_kind, bool secure)
{
    const std::string families =
        "a ROUTER broker takes --socket dealer (the default), a SERVER broker --socket client";
    switch (state) {
    case state_e::accepted:
        // mmi. services are answered by the broker itself, so there is no worker to blame.
        if (service.compare(0, 4, "mmi.") == 0) return "the broker there is connected but did not answer";
        return "the broker there is connected, but no worker of " + service + " answered (qel mmi " +
               endpoint + " " + service + " tells whether it has one)";
    case state_e::refused:
        return "the peer there refused this end's security handshake (keys or credentials)";
    case state_e::mechanism:
        return secure ? "the broker there runs in plain mode and this end in secure mode (CURVE): drop "
                        "--server-key and unset QEL_CURVE_CERT, or run the broker in secure mode"
                      : "the broker there runs in secure mode (CURVE) and this end does not: give its public key "
                        "with --server-key FILE|Z85 (qel broker prints it at start)";
    case state_e::closed:
        // Under CURVE a wrong key and mismatched socket types look alike, so both are named; in
        // plain mode only the socket types are left, as for connected.
        if (secure)
            return "the broker there closed the secure handshake: is --server-key the broker's public key (qel "
                   "broker prints it at start)? Socket families that do not match end the same way: " +
                   families;
        [[fallthrough]];
    case state_e::connected:
        // A broker of the matching family completes the handshake at once; one of the
        // other family fails it or closes the connection.
        return "something listens there but did not take this end's " + socket_kind + " socket; " + families;
    case state_e::nothing:
        break;
    }
    return "nothing answers there; is a broker running (qel broker " + endpoint + ")?";
}

}  // namespace qel::cli
