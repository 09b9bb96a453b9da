#pragma once
// The client-side routed functions a Majordomo client or worker holds, chosen once from
// its socket's kind.
#include "qel/util.hpp"

#include <optional>

namespace qel::domo {

struct ClientRouting {
    zmq::recv_result_t (*recv)(zmq::socket_t&, zmq::multipart_t&, zmq::recv_flags);
    zmq::send_result_t (*send)(zmq::socket_t&, zmq::multipart_t&, zmq::send_flags);
};

// The CLIENT or DEALER pair; empty for any other kind of socket.
inline std::optional<ClientRouting> client_routing(const zmq::socket_t& sock)
{
    switch (sock_type(sock)) {
    case ZMQ_CLIENT:
        return ClientRouting{recv_client, send_client};
    case ZMQ_DEALER:
        return ClientRouting{recv_dealer, send_dealer};
    default:
        return std::nullopt;
    }
}

}  // namespace qel::domo
