// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// Every name the library exposes and what it means; docs/metrics.md says the same.
#include "qel/metrics.hpp"

namespace qel::metrics {

// The exposition walks this table, not the samples, to build a page. A sample whose name is not
// listed here is therefore left out without a word, and a listed name without samples gives no
// family. The names must match, letter for letter, those the collect() methods pass to put():
// "qel_port_connections", for example, appears both here and in PortCounters::collect(). A new
// value needs an entry in both places, and a name listed twice would put its family on the page
// twice.
const std::vector<Description>& descriptions()
{
    // Built on the first call, which C++ makes safe when several threads arrive at once. The order
    // here is the order of families on the page. The type decides how samples are looked up:
    // counters and gauges by the name itself, a histogram by the name with a suffix. For
    // "qel_broker_request_seconds" the exposition looks for "qel_broker_request_seconds_bucket",
    // and without it drops the family; missing "_sum" or "_count" samples read as 0. So the
    // suffixed names do not belong in this table.
    static const std::vector<Description> all{
        {"qel_port_messages_sent_total", type_e::counter, "Messages a port sent."},
        {"qel_port_messages_received_total", type_e::counter, "Messages a port received and decoded."},
        {"qel_port_bytes_sent_total", type_e::counter, "Payload bytes of the messages a port sent."},
        {"qel_port_bytes_received_total", type_e::counter, "Payload bytes of the messages a port received."},
        {"qel_port_send_waits_total", type_e::counter, "Sends that found no room at once and waited."},
        {"qel_port_send_wait_seconds_total", type_e::counter, "Time sends spent waiting for room."},
        {"qel_port_messages_refused_total", type_e::counter,
         "Messages a port refused, by reason: undecodable input, or a send to an unroutable peer."},
        {"qel_port_connections", type_e::gauge, "Connections a bound port has accepted that are open."},
        {"qel_flow_dats_total", type_e::counter, "DAT messages a flow end sent or took."},
        {"qel_flow_pays_total", type_e::counter, "PAY messages a flow end sent or took."},
        {"qel_flow_credit_in_flight", type_e::gauge, "Credit of a flow not held by this end."},
        {"qel_flow_credit_stalls_total", type_e::counter, "Times a giver had no credit and waited for PAY."},
        {"qel_flow_credit_stall_seconds_total", type_e::counter, "Time a giver spent waiting for credit."},
        {"qel_flow_ends_total", type_e::counter,
         "How a flow ended (1 under its end: eot, timeout, breach, interrupted)."},
        {"qel_peers", type_e::gauge, "Peers a discovery agent holds as present."},
        {"qel_peer_events_total", type_e::counter, "Discovery events, by event: enter, exit, evasive."},
        {"qel_peer_beacons_received_total", type_e::counter, "Discovery beacons received from other peers."},
        {"qel_peer_beacons_sent_total", type_e::counter, "Discovery beacons sent."},
        {"qel_peer_input_refused_total", type_e::counter, "Peer input a discovery agent refused, by reason."},
        {"qel_peer_gossip_tuples_total", type_e::counter, "Peer tuples a discovery agent took from gossip hubs."},
        {"qel_broker_requests_total", type_e::counter, "Requests a broker queued for a service."},
        {"qel_broker_replies_total", type_e::counter, "Replies a broker passed on from a service's workers."},
        {"qel_broker_queue_requests", type_e::gauge, "Requests queued for a service."},
        {"qel_broker_service_queue_bytes", type_e::gauge, "Bytes the requests queued for a service hold."},
        {"qel_broker_workers", type_e::gauge, "Workers registered for a service."},
        {"qel_broker_queue_bytes", type_e::gauge, "Bytes all requests queued at a broker hold, against its bound."},
        {"qel_broker_requests_dropped_total", type_e::counter,
         "Requests a broker dropped over its byte bound or with their service evicted."},
        {"qel_broker_requests_expired_total", type_e::counter, "Requests that waited too long for a worker."},
        {"qel_broker_workers_lost_total", type_e::counter,
         "Workers a broker deleted that did not say DISCONNECT: silent, gone or too long busy."},
        {"qel_broker_request_seconds", type_e::histogram,
         "Time from a request's arrival at a broker to its reply passed on to the client."},
        {"qel_flow_credit_round_trip_seconds", type_e::histogram,
         "Time from a giver's first DAT after a PAY to the next PAY: how long credit takes to come back."},
        {"qel_gossip_hub_clients", type_e::gauge, "Clients a gossip hub knows."},
        {"qel_gossip_hub_tuples", type_e::gauge, "Tuples a gossip hub holds."},
        {"qel_gossip_hub_evictions_total", type_e::counter, "Tuples a gossip hub evicted to make room."},
        {"qel_security_handshakes_refused_total", type_e::counter,
         "Connections the process's CURVE servers refused, by reason: no_curve, broken, not_allowed."},
        {"qel_security_revoked_total", type_e::counter,
         "Messages dropped and sessions ended because their key left the allow list after admission."},
        {"qel_build_info", type_e::gauge, "1, labelled with the library's version."},
        {"process_cpu_seconds_total", type_e::counter, "User and system CPU time the process used."},
        {"process_resident_memory_bytes", type_e::gauge, "Resident memory of the process."},
        {"process_open_fds", type_e::gauge, "File descriptors the process holds open."},
    };
    // Callers share this one table by reference instead of copying it. It is const and does not
    // change once built, so threads may read it at the same time without a lock.
    return all;
}

}  // namespace qel::metrics
