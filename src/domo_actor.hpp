#pragma once
// The owner's side of the Majordomo actors' pipe (its end signal, and the wait for it
// once the process is interrupted), and the receive time-out that the waits inside
// blocking receives of the broker, the client and the echo actor use.
#include "core/wait.hpp"

#include <zmq.hpp>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace qel::domo::actor {

// Reads the whole message waiting on link without blocking, so no stray part is left on
// the owner's pipe; returns its size in bytes.
inline std::size_t read_link_message(zmq::socket_t& link)
{
    std::size_t size = 0;
    zmq::message_t msg;
    while (link.recv(msg, zmq::recv_flags::dontwait)) {
        size += msg.size();
        if (!msg.more()) break;
    }
    return size;
}

// After interruption the actor stops serving but keeps its sockets until its owner says
// so: the owner may still be sending on the pipe, and closing first would leave it
// blocked. interrupted() is already true here, so this wait ends on the end signal only.
inline void wait_end_signal(zmq::socket_t& link)
{
    (void)core::wait_socket(link, ZMQ_POLLIN, core::Deadline::never(),
                            core::on_interrupt_e::keep_waiting);
    (void)read_link_message(link);
}

// Restores a socket's receive time-out when the loop that changed it ends.
class RcvtimeoGuard {
public:
    explicit RcvtimeoGuard(zmq::socket_t& sock) : m_sock(sock), m_saved(sock.get(zmq::sockopt::rcvtimeo)) {}
    ~RcvtimeoGuard()
    {
        try {
            m_sock.set(zmq::sockopt::rcvtimeo, m_saved);
        } catch (const zmq::error_t&) {
            // The socket is being torn down; nothing to restore.
        }
    }
    RcvtimeoGuard(const RcvtimeoGuard&) = delete;
    RcvtimeoGuard& operator=(const RcvtimeoGuard&) = delete;
    // Sets the time-out only when it changes: the option costs no system call, but the
    // loop calls this once per message.
    void set(int ms)
    {
        if (ms == m_current) return;
        m_sock.set(zmq::sockopt::rcvtimeo, ms);
        m_current = ms;
    }

private:
    zmq::socket_t& m_sock;
    int m_saved;
    int m_current = -2;
};

}  // namespace qel::domo::actor
