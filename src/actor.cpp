#include "qel/actor.hpp"

#include "core/sockopt.hpp"

namespace qel {

void Actor::prepare_pipe_end(zmq::socket_t& end) { core::apply(end, core::profile::internal_pipe); }

}  // namespace qel
