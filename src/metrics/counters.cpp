// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "metrics/counters.hpp"

namespace qel::metrics {

namespace {
// Indexed by refused_e, so the order must follow the enum. A new reason also needs a larger
// PortCounters::refused, whose size sets how many names collect() reads.
const char* const refused_names[] = {"undecodable", "unroutable", "too_large"};
// Indexed by end_e, leaving out none, which has no series of its own.
const char* const end_names[] = {"eot", "timeout", "breach", "interrupted"};
const char* const peer_refused_names[] = {"undecodable", "bad_beacon",  "bad_endpoint", "header_bound",
                                          "lost_messages", "wrong_key", "not_allowed", "revoked"};
const char* const peer_event_names[] = {"enter", "exit", "evasive"};
// A reason added to the enum without its name stops the build here, instead of letting collect()
// read past the table. The check covers the count, not the order.
static_assert(std::size(peer_refused_names) == static_cast<std::size_t>(peer_refused_e::count_));
static_assert(std::size(peer_event_names) == static_cast<std::size_t>(peer_event_e::count_));
}  // namespace

void PortCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_port_messages_sent_total", messages_sent.get());
    put(out, "qel_port_messages_received_total", messages_received.get());
    put(out, "qel_port_bytes_sent_total", bytes_sent.get());
    put(out, "qel_port_bytes_received_total", bytes_received.get());
    put(out, "qel_port_send_waits_total", send_waits.get());
    put(out, "qel_port_send_wait_seconds_total", send_wait_time.seconds());
    // Each reason gets its sample even at 0, so the series exist before the first refusal.
    for (std::size_t i = 0; i < refused.size(); ++i)
        put(out, "qel_port_messages_refused_total", "reason", refused_names[i], refused[i].get());
    put(out, "qel_port_connections", connections.get());
}

void FlowCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_flow_dats_total", dats.get());
    put(out, "qel_flow_pays_total", pays.get());
    put(out, "qel_flow_credit_in_flight", credit_in_flight.get());
    put(out, "qel_flow_credit_stalls_total", stalls.get());
    put(out, "qel_flow_credit_stall_seconds_total", stall_time.seconds());
    // Read once, so the four samples agree with each other even if the flow ends meanwhile. After
    // a timeout (value 1) only "timeout" is 1; while the flow runs the value is none (4) and all
    // four are 0.
    const auto how = end.get();
    for (std::size_t i = 0; i < std::size(end_names); ++i)
        put(out, "qel_flow_ends_total", "end", end_names[i], how == static_cast<std::int64_t>(i) ? 1 : 0);
}

void AgentCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_peers", peers.get());
    for (std::size_t i = 0; i < events.size(); ++i)
        put(out, "qel_peer_events_total", "event", peer_event_names[i], events[i].get());
    put(out, "qel_peer_beacons_received_total", beacons_received.get());
    put(out, "qel_peer_beacons_sent_total", beacons_sent.get());
    for (std::size_t i = 0; i < refused.size(); ++i)
        put(out, "qel_peer_input_refused_total", "reason", peer_refused_names[i], refused[i].get());
    put(out, "qel_peer_gossip_tuples_total", gossip_tuples.get());
}

// A broker adds no label of its own, so the exposition sums several brokers in one process.
void BrokerCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_broker_queue_bytes", queue_bytes.get());
    put(out, "qel_broker_requests_dropped_total", dropped.get());
    put(out, "qel_broker_requests_expired_total", expired.get());
    put(out, "qel_broker_workers_lost_total", workers_lost.get());
}

void ServiceCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_broker_requests_total", requests.get());
    put(out, "qel_broker_replies_total", replies.get());
    put(out, "qel_broker_queue_requests", queue_requests.get());
    // Has a different name from the broker's qel_broker_queue_bytes, so a service's share is not
    // mixed with the total.
    put(out, "qel_broker_service_queue_bytes", queue_bytes.get());
    put(out, "qel_broker_workers", workers.get());
}

// Hubs carry no label of their own either: two hubs with 3 and 4 clients show as 7.
void HubCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_gossip_hub_clients", clients.get());
    put(out, "qel_gossip_hub_tuples", tuples.get());
    put(out, "qel_gossip_hub_evictions_total", evictions.get());
}

}  // namespace qel::metrics
