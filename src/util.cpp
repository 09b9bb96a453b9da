// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/util.hpp"

#include "core/bounds.hpp"
#include "core/interrupt.hpp"
#include "core/routed.hpp"

#include <array>
#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace qel {

namespace {

// Moves multipart messages over ROUTER and DEALER sockets, where an envelope travels as parts of
// its own, and over SERVER and CLIENT sockets, where the message is packed into a single frame.
// The serverish and clientish functions read the socket's type and pass the call to the matching
// function. A server-side receive also hands out the sender's remote identity, which the caller
// gives back to the matching send to reach that peer. The rest feeds signals and a caller's own
// check into core's interrupt state, and reads the wall clock or sleeps.
void s_signal_handler(int /*signal_value*/) { core::raise_interrupt(); }

// Held as int because sock_type() returns the option as int, so the dispatching functions compare
// the two directly.
constexpr int SERVER_TYPE = ZMQ_SERVER;
constexpr int CLIENT_TYPE = ZMQ_CLIENT;
constexpr int ROUTER_TYPE = ZMQ_ROUTER;
constexpr int DEALER_TYPE = ZMQ_DEALER;

// The public functions keep their documented results over core's building blocks: a
// message past the part bound throws std::out_of_range, EAGAIN gives a result of 0 with
// the unsent parts (envelope included) left in mmsg, and an unknown peer under mandatory
// routing throws zmq::error_t as the socket reported it.
bool recv_multipart(zmq::socket_t& sock, zmq::multipart_t& mmsg, zmq::recv_flags flags)
{
    // Room for the envelope (identity, delimiter) beside the payload's parts.
    bool too_many = false;
    if (!core::recv_parts(sock, mmsg, flags, bounds::MAX_PARTS + 2, too_many)) return false;
    if (too_many) {
        // Emptied before the throw, so a caller that catches the exception cannot take part of an
        // oversized message for a whole one.
        mmsg.clear();
        throw std::out_of_range("too many parts in one message");
    }
    return true;
}

// Turns core's three outcomes into two results and an exception: true for sent, false for
// would_block, and a throw for unroutable, which leaves the switch by its break.
bool send_multipart(zmq::socket_t& sock, zmq::multipart_t& mmsg, zmq::send_flags flags)
{
    switch (core::send_parts(sock, mmsg, flags)) {
    case core::send_e::sent: return true;
    case core::send_e::would_block: return false;
    case core::send_e::unroutable: break;
    }
    // The default constructor of zmq::error_t takes its number from errno, so errno must be set
    // first for num() to give EHOSTUNREACH.
    errno = EHOSTUNREACH;
    throw zmq::error_t();
}

// The bounded single-frame decoder; malformed input throws std::out_of_range as the
// binding's decoder does.
void append_decoded(const zmq::message_t& frame, zmq::multipart_t& mmsg)
{
    if (const decode_e why = core::decode_parts(frame, mmsg, bounds::MAX_PARTS); why != decode_e::ok) {
        throw std::out_of_range(decode_text(why));
    }
}

}  // namespace

int sock_type(const zmq::socket_t& sock) { return sock.get(zmq::sockopt::type); }

std::string sock_type_name(int stype)
{
    // Indexed by libzmq's socket type number, so the order must follow those constants: 5 gives
    // "DEALER", 12 gives "SERVER". A number outside 0 to 18 gives an empty string instead of
    // reading past the array.
    static const std::array<const char*, 19> names = {
        "PAIR", "PUB",  "SUB",    "REQ",    "REP",   "DEALER", "ROUTER", "PULL",   "PUSH", "XPUB",
        "XSUB", "STREAM", "SERVER", "CLIENT", "RADIO", "DISH",   "GATHER", "SCATTER", "DGRAM"};
    if (stype < 0 || stype >= static_cast<int>(names.size())) return "";
    return names[static_cast<size_t>(stype)];
}

bool is_serverish(zmq::socket_t& sock)
{
    const int t = sock_type(sock);
    return t == SERVER_TYPE || t == ROUTER_TYPE;
}

bool is_clientish(zmq::socket_t& sock)
{
    const int t = sock_type(sock);
    return t == CLIENT_TYPE || t == DEALER_TYPE;
}

// recv_server makes identities with this and send_server turns them back with to_rid, so the two
// must stay inverse or replies miss their peer.
remote_identity_t to_remid(std::uint32_t rid) { return core::frame::identity_of(rid); }

std::uint32_t to_rid(const remote_identity_t& remid) { return core::frame::routing_id_of(remid); }

std::string binstr(const std::string& s)
{
    std::string out;
    // A byte takes at most three digits and a space, hence four characters each.
    out.reserve(s.size() * 4);
    // Read as unsigned char so that bytes above 127 print as 128 to 255, not as negative numbers.
    // The bytes 0x41 0xFF give "65 255 " with the trailing space kept.
    for (const unsigned char c : s) {
        out += std::to_string(static_cast<unsigned>(c));
        out += ' ';
    }
    return out;
}

zmq::recv_result_t recv_serverish(zmq::socket_t& sock, zmq::multipart_t& mmsg,
                                  remote_identity_t& remid, zmq::recv_flags flags)
{
    const int t = sock_type(sock);
    if (t == SERVER_TYPE) return recv_server(sock, mmsg, remid, flags);
    if (t == ROUTER_TYPE) return recv_router(sock, mmsg, remid, flags);
    throw std::runtime_error("recv requires SERVER or ROUTER socket");
}

zmq::recv_result_t recv_server(zmq::socket_t& server_socket, zmq::multipart_t& mmsg,
                               remote_identity_t& remid, zmq::recv_flags flags)
{
    zmq::message_t frame;
    auto res = server_socket.recv(frame, flags);
    // With nothing to receive under dontwait the result is an empty optional, and neither remid
    // nor mmsg has been touched.
    if (!res) return res;
    // The routing id belongs to the received frame and is read before decoding, so remid already
    // names the sender when append_decoded throws on a malformed frame.
    remid = to_remid(frame.routing_id());
    append_decoded(frame, mmsg);
    return res;
}

zmq::recv_result_t recv_router(zmq::socket_t& router_socket, zmq::multipart_t& mmsg,
                               remote_identity_t& remid, zmq::recv_flags flags)
{
    // Nothing received is an optional holding 0 here, whereas recv_server returns an empty one. A
    // caller of recv_serverish must therefore test the value as well as has_value().
    if (!recv_multipart(router_socket, mmsg, flags)) return zmq::recv_result_t{0};
    // A ROUTER always delivers the identity; the delimiter may be missing from a
    // misbehaving peer, so never pop what is not there.
    if (!mmsg.empty()) remid = mmsg.popstr();
    // The second part is dropped as the delimiter without looking at its content: parts [id, "",
    // A, B] end as remid = id and mmsg = [A, B].
    if (!mmsg.empty()) mmsg.pop();
    return zmq::recv_result_t{1};
}

zmq::send_result_t send_serverish(zmq::socket_t& sock, zmq::multipart_t& mmsg,
                                  const remote_identity_t& remid, zmq::send_flags flags)
{
    const int t = sock_type(sock);
    if (t == SERVER_TYPE) return send_server(sock, mmsg, remid, flags);
    if (t == ROUTER_TYPE) return send_router(sock, mmsg, remid, flags);
    throw std::runtime_error("send requires SERVER or ROUTER socket");
}

zmq::send_result_t send_server(zmq::socket_t& server_socket, zmq::multipart_t& mmsg,
                               const remote_identity_t& remid, zmq::send_flags flags)
{
    // Without an identity there is no routing id to put on the frame, so this is refused before
    // anything is encoded.
    if (remid.empty()) throw std::runtime_error("send server requires a remote identity");
    zmq::message_t frame = core::encode_parts(mmsg);
    frame.set_routing_id(to_rid(remid));
    return server_socket.send(frame, flags);
}

zmq::send_result_t send_router(zmq::socket_t& router_socket, zmq::multipart_t& mmsg,
                               const remote_identity_t& remid, zmq::send_flags flags)
{
    // Each push goes to the front, so the delimiter is pushed first and the identity second: [A,
    // B] becomes [id, "", A, B]. After a result of 0 the envelope is still in mmsg, and another
    // call with the same mmsg would add a second one.
    mmsg.push(zmq::message_t{});
    mmsg.pushstr(remid);
    return zmq::send_result_t{send_multipart(router_socket, mmsg, flags) ? 1u : 0u};
}

zmq::recv_result_t recv_clientish(zmq::socket_t& socket, zmq::multipart_t& mmsg,
                                  zmq::recv_flags flags)
{
    const int t = sock_type(socket);
    if (t == CLIENT_TYPE) return recv_client(socket, mmsg, flags);
    if (t == DEALER_TYPE) return recv_dealer(socket, mmsg, flags);
    throw std::runtime_error("recv requires CLIENT or DEALER socket");
}

zmq::recv_result_t recv_client(zmq::socket_t& client_socket, zmq::multipart_t& mmsg,
                               zmq::recv_flags flags)
{
    zmq::message_t frame;
    auto res = client_socket.recv(frame, flags);
    if (!res) return res;
    append_decoded(frame, mmsg);
    return res;
}

zmq::recv_result_t recv_dealer(zmq::socket_t& dealer_socket, zmq::multipart_t& mmsg,
                               zmq::recv_flags flags)
{
    if (!recv_multipart(dealer_socket, mmsg, flags)) return zmq::recv_result_t{0};
    // A DEALER sees no identity, so only the leading delimiter is taken off: ["", A] becomes [A].
    if (!mmsg.empty()) mmsg.pop();
    return zmq::recv_result_t{1};
}

zmq::send_result_t send_clientish(zmq::socket_t& socket, zmq::multipart_t& mmsg,
                                  zmq::send_flags flags)
{
    const int t = sock_type(socket);
    if (t == CLIENT_TYPE) return send_client(socket, mmsg, flags);
    if (t == DEALER_TYPE) return send_dealer(socket, mmsg, flags);
    throw std::runtime_error("send requires CLIENT or DEALER socket");
}

zmq::send_result_t send_client(zmq::socket_t& client_socket, zmq::multipart_t& mmsg,
                               zmq::send_flags flags)
{
    zmq::message_t frame = core::encode_parts(mmsg);
    // The peer is implied by the connection, so unlike send_server no routing id is set.
    return client_socket.send(frame, flags);
}

zmq::send_result_t send_dealer(zmq::socket_t& dealer_socket, zmq::multipart_t& mmsg,
                               zmq::send_flags flags)
{
    // The delimiter is added here and recv_dealer removes it, so callers handle payload parts
    // alone. As in send_router, it stays in mmsg when the result is 0.
    mmsg.push(zmq::message_t{});
    return zmq::send_result_t{send_multipart(dealer_socket, mmsg, flags) ? 1u : 0u};
}

// Replaces the process-wide handlers for SIGINT and SIGTERM; the previous ones are not saved.
void catch_signals()
{
    struct sigaction action {};
    action.sa_handler = s_signal_handler;
    action.sa_flags = 0;  // no SA_RESTART: blocking calls must see EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return core::interrupted(); }

// Installs a pointer to this object's own m_check, so the object must stay at its address while
// installed. Nested checks must end in reverse order, because each destructor puts back the check
// that its constructor replaced.
ScopedInterruptCheck::ScopedInterruptCheck(std::function<bool()> check)
    : m_check(std::move(check)), m_previous(core::exchange_interrupt_check(&m_check))
{
}

ScopedInterruptCheck::~ScopedInterruptCheck() { core::exchange_interrupt_check(m_previous); }

bool stop_requested() { return core::stop_requested(); }

// Wall-clock time since the epoch, cut to whole milliseconds. The system clock can be set back or
// forward, so differences between two readings are not reliable durations.
std::chrono::milliseconds now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

std::chrono::microseconds now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

void sleep_ms(std::chrono::milliseconds zzz)
{
    // Zero and negative times return at once.
    if (zzz.count() > 0) std::this_thread::sleep_for(zzz);
}

}  // namespace qel
