#pragma once
// Runs one of the library's actor functions (broker_actor, echo_worker) on a thread of its
// own, joined to the owner by an inproc PAIR pipe; waits for its ready signal, and ends it
// on destruction.
#include "qel/util.hpp"

#include <spdlog/spdlog.h>

#include <string>
#include <thread>

namespace qel_example {

using actor_fn = void (*)(zmq::socket_t&, std::string, int);

class Actor {
  public:
    Actor(zmq::context_t& ctx, actor_fn fn, const std::string& address, int socktype)
        : m_owner(ctx, zmq::socket_type::pair), m_link(ctx, zmq::socket_type::pair)
    {
        static int serial = 0;
        const std::string pipe = "inproc://example-actor-" + std::to_string(serial++);
        m_owner.bind(pipe);
        m_link.connect(pipe);
        m_thread = std::thread([this, fn, address, socktype] {
            try {
                fn(m_link, address, socktype);
            } catch (const std::exception& err) {
                spdlog::error("actor ended: {}", err.what());
            }
        });
        zmq::message_t ready;
        (void)m_owner.recv(ready);
    }
    ~Actor()
    {
        m_owner.send(zmq::str_buffer("end"), zmq::send_flags::dontwait);
        m_thread.join();
    }
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    // The actor's thread, for measurements such as its CPU time.
    std::thread::native_handle_type native_handle() { return m_thread.native_handle(); }

  private:
    zmq::socket_t m_owner;
    zmq::socket_t m_link;
    std::thread m_thread;
};

// A loopback endpoint that is free now, for actors that bind the address themselves.
inline std::string free_endpoint()
{
    zmq::context_t ctx;
    zmq::socket_t probe(ctx, zmq::socket_type::router);
    probe.set(zmq::sockopt::linger, 0);
    probe.bind("tcp://127.0.0.1:*");
    return probe.get(zmq::sockopt::last_endpoint);
}

}  // namespace qel_example
