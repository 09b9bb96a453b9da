// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// What became of a socket's connection, read from its monitor (qel::SocketMonitor) as it
// comes, so that a command waiting in the library can say why nobody answers: nothing
// listens there, the peer refused this end (socket type or security), or it is connected
// and the silence is the service's.
#include "qel/monitor.hpp"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qel::cli {

class ConnectWatch {
  public:
    enum class state_e {
        nothing,    // no connection yet
        connected,  // TCP connected, handshake not done or failed: socket types that do not match
        closed,     // the peer closed during the handshake: with CURVE, a wrong server key
                    // (or socket types that do not match, which CURVE hides as well)
        mechanism,  // one end in secure mode (CURVE), the other plain
        refused,    // the peer refused this end's security (CURVE keys, PLAIN credentials)
        accepted,   // handshake done: the peer speaks to this end
    };
    using silence_fn = std::function<void(state_e)>;

    // Before the socket connects; the socket must outlive the watch. When no handshake is
    // done `after` from now, calls on_silence once, on a thread of the watch.
    ConnectWatch(zmq::context_t& ctx, zmq::socket_t& sock, std::chrono::milliseconds after = {},
                 silence_fn on_silence = {});
    ~ConnectWatch();
    ConnectWatch(const ConnectWatch&) = delete;
    ConnectWatch& operator=(const ConnectWatch&) = delete;

    state_e state() const { return m_state.load(); }
    // Why no reply of service came from the broker at endpoint, as far as the connection
    // tells, with what to try.
    // secure: this end used CURVE (a server key).
    std::string why_silent(const std::string& endpoint, const std::string& service, const std::string& socket_kind,
                           bool secure) const
    {
        return why_silent(state(), endpoint, service, socket_kind, secure);
    }
    static std::string why_silent(state_e state, const std::string& endpoint, const std::string& service,
                                  const std::string& socket_kind, bool secure);

  private:
    void seen(const SocketEvent& event);
    void wait_silence(std::chrono::milliseconds after, const silence_fn& on_silence);

    std::atomic<state_e> m_state{state_e::nothing};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;  // under m_mutex
    std::thread m_silence;
    // Last: it stops first, before what it writes goes.
    SocketMonitor m_monitor;
};

}  // namespace qel::cli
