// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The JSON alias, socket helpers, routed send/receive, clocks, the interruption
// flag and the heartbeat timing constants.
#include "qel/export.hpp"
#include "qel/types.hpp"

#include <zmq.hpp>
#include <zmq_addon.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace qel {

using json = nlohmann::json;

// Majordomo heartbeat timings.
constexpr int HEARTBEAT_LIVENESS = 3;
constexpr time_unit_t HEARTBEAT_INTERVAL{2500};
constexpr time_unit_t HEARTBEAT_EXPIRY{HEARTBEAT_INTERVAL * HEARTBEAT_LIVENESS};

// ---- socket utilities ----

// The socket's ZMQ_TYPE.
QEL_API int sock_type(const zmq::socket_t& sock);
// "SERVER" for 12 and so on; "" outside 0..18.
QEL_API std::string sock_type_name(int stype);
// SERVER or ROUTER.
QEL_API bool is_serverish(zmq::socket_t& sock);
// CLIENT or DEALER.
QEL_API bool is_clientish(zmq::socket_t& sock);
// The four bytes of a routing id in host byte order.
QEL_API remote_identity_t to_remid(std::uint32_t rid);
// Inverse of to_remid; 0 unless exactly four bytes.
QEL_API std::uint32_t to_rid(const remote_identity_t& remid);
// Each byte's unsigned decimal value followed by a space.
QEL_API std::string binstr(const std::string& s);

template <typename E>
constexpr auto enumind(E e) noexcept -> std::underlying_type_t<E>
{
    return static_cast<std::underlying_type_t<E>>(e);
}

// ---- routed receive and send ----
// Every function blocks unless a ZeroMQ time-out is set on the socket; EAGAIN gives an
// empty result (SERVER/CLIENT) or a result of 0 (ROUTER/DEALER), never an exception.
// Other socket errors, EINTR included, throw zmq::error_t. Input past the part bound of
// docs/wire-formats.md (or a single frame whose part lengths run past its end) is consumed
// and throws std::out_of_range, so one hostile message cannot cost unbounded memory.
// They share their framing and part handling with the library's own routed sockets, but
// keep the rules they were published with where those differ: a ROUTER or DEALER message
// without its empty delimiter is delivered (the frame after the identity is dropped
// unexamined, as the Majordomo peers of other libraries expect of these functions) where
// the library's ports refuse it; a SERVER send to an unknown peer throws zmq::error_t
// instead of reporting a value; recv_server and recv_client append to mmsg.

// SERVER: recv_server; ROUTER: recv_router; otherwise throws std::runtime_error.
QEL_API zmq::recv_result_t recv_serverish(zmq::socket_t& sock, zmq::multipart_t& mmsg,
                                          remote_identity_t& remid,
                                          zmq::recv_flags flags = zmq::recv_flags::none);
// Appends the frames unpacked from one frame; sets remid from its routing id.
QEL_API zmq::recv_result_t recv_server(zmq::socket_t& server_socket, zmq::multipart_t& mmsg,
                                       remote_identity_t& remid,
                                       zmq::recv_flags flags = zmq::recv_flags::none);
// Replaces mmsg with the message; takes the identity frame into remid and drops the delimiter.
QEL_API zmq::recv_result_t recv_router(zmq::socket_t& router_socket, zmq::multipart_t& mmsg,
                                       remote_identity_t& remid,
                                       zmq::recv_flags flags = zmq::recv_flags::none);

QEL_API zmq::send_result_t send_serverish(zmq::socket_t& sock, zmq::multipart_t& mmsg,
                                          const remote_identity_t& remid,
                                          zmq::send_flags flags = zmq::send_flags::none);
// Packs mmsg into one frame addressed to remid; mmsg is left unchanged.
QEL_API zmq::send_result_t send_server(zmq::socket_t& server_socket, zmq::multipart_t& mmsg,
                                       const remote_identity_t& remid,
                                       zmq::send_flags flags = zmq::send_flags::none);
// Sends remid, an empty delimiter, then mmsg; mmsg is consumed.
QEL_API zmq::send_result_t send_router(zmq::socket_t& router_socket, zmq::multipart_t& mmsg,
                                       const remote_identity_t& remid,
                                       zmq::send_flags flags = zmq::send_flags::none);

// CLIENT: recv_client; DEALER: recv_dealer; otherwise throws std::runtime_error.
QEL_API zmq::recv_result_t recv_clientish(zmq::socket_t& socket, zmq::multipart_t& mmsg,
                                          zmq::recv_flags flags = zmq::recv_flags::none);
QEL_API zmq::recv_result_t recv_client(zmq::socket_t& client_socket, zmq::multipart_t& mmsg,
                                       zmq::recv_flags flags = zmq::recv_flags::none);
QEL_API zmq::recv_result_t recv_dealer(zmq::socket_t& dealer_socket, zmq::multipart_t& mmsg,
                                       zmq::recv_flags flags = zmq::recv_flags::none);

QEL_API zmq::send_result_t send_clientish(zmq::socket_t& socket, zmq::multipart_t& mmsg,
                                          zmq::send_flags flags = zmq::send_flags::none);
// Packs mmsg into one frame; mmsg is left unchanged.
QEL_API zmq::send_result_t send_client(zmq::socket_t& client_socket, zmq::multipart_t& mmsg,
                                       zmq::send_flags flags = zmq::send_flags::none);
// Sends an empty delimiter, then mmsg; mmsg is consumed.
QEL_API zmq::send_result_t send_dealer(zmq::socket_t& dealer_socket, zmq::multipart_t& mmsg,
                                       zmq::send_flags flags = zmq::send_flags::none);

// ---- signals and clocks ----

// Installs the SIGINT/SIGTERM handler that sets the interruption flag (no SA_RESTART,
// so a blocking call fails with EINTR).
QEL_API void catch_signals();
// True once SIGINT or SIGTERM arrived after catch_signals(); never reset.
QEL_API bool interrupted();

// Installs, for its lifetime and on the calling thread only, a check that every library
// wait on this thread makes between slices besides interrupted(). A language binding
// wraps each blocking call in one (Python looks at its pending signals there), so the
// call ends as interrupted within one slice of the check saying stop, while the process's
// own signal handling stays the host's. Scopes nest; the innermost one is asked.
// Background threads of the library never run another thread's check.
class QEL_API ScopedInterruptCheck {
  public:
    explicit ScopedInterruptCheck(std::function<bool()> check);
    ~ScopedInterruptCheck();
    ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
    ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

  private:
    std::function<bool()> m_check;
    const std::function<bool()>* m_previous;
};

// interrupted(), or the calling thread's innermost ScopedInterruptCheck says stop.
QEL_API bool stop_requested();
// System-clock time since the Unix epoch, truncated.
QEL_API std::chrono::milliseconds now_ms();
QEL_API std::chrono::microseconds now_us();
// Suspends the calling thread for at least zzz.
QEL_API void sleep_ms(std::chrono::milliseconds zzz);

}  // namespace qel
