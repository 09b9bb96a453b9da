// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The public gossip hub: a hub of its own in a context of its own, and its changes.
#include "qel/gossip.hpp"

#include "core/deadline.hpp"
#include "core/wait.hpp"
#include "discovery/gossip/hub.hpp"
#include "security/curve.hpp"

#include <zmq.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qel::zre {

struct GossipHub::Impl {
    explicit Impl(const Security& sec)
        : security(sec), admission(core::admit(ctx, sec.curve_state())),
          hub(ctx, gossip::HubLimits::defaults(), sec.curve_state())
    {
    }
    Security security;
    zmq::context_t ctx{1};
    // The ZAP handler's socket lives in ctx until the hub's is closed.
    core::Admission admission;
    gossip::Hub hub;
    std::vector<HubChange> changes;
};

GossipHub::GossipHub(const std::string& endpoint, const Security& security)
    : m_impl(std::make_unique<Impl>(security))
{
    try {
        m_impl->hub.bind(endpoint);
    } catch (const zmq::error_t& e) {
        throw std::runtime_error("cannot bind gossip hub on " + endpoint + ": " + e.what());
    }
    m_impl->hub.on_event([this](const gossip::HubEvent& ev) {
        m_impl->changes.push_back(HubChange{ev.join, ev.key, ev.value, ev.why});
    });
}

GossipHub::~GossipHub() = default;

std::string GossipHub::endpoint() const
{
    return m_impl->hub.last_endpoint();
}

std::vector<HubChange> GossipHub::serve(std::chrono::milliseconds duration)
{
    const auto end = core::Deadline::in(duration);
    while (m_impl->changes.empty() && !end.expired()) {
        const long left = static_cast<long>(end.remaining().count());
        const auto woke = core::wait_socket(
            m_impl->hub.socket(), ZMQ_POLLIN,
            core::Deadline::in(std::chrono::milliseconds(m_impl->hub.wait_ms(left))));
        if (woke == core::wait_e::interrupted) {
            break;  // let the caller look at it
        }
        if (woke == core::wait_e::ready) {
            m_impl->hub.input();
        }
        m_impl->hub.tick();
    }
    return std::exchange(m_impl->changes, {});
}

std::size_t GossipHub::size() const
{
    return m_impl->hub.table().live();
}

}  // namespace qel::zre
