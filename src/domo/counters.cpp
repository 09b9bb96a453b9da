// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "domo/counters.hpp"

#include <iterator>

namespace qel::metrics {

// Reports the counters as named samples in the vector the caller passes in, one set for the broker
// as a whole and one for each service.
void BrokerCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_broker_queue_bytes", queue_bytes.get());
    put(out, "qel_broker_requests_dropped_total", dropped.get());
    put(out, "qel_broker_requests_expired_total", expired.get());
    put(out, "qel_broker_workers_lost_total", workers_lost.get());
    request_seconds.collect(*this, out, "qel_broker_request_seconds");
}

// The sample names are the same for every service; the service label given to Source at
// construction tells them apart.
void ServiceCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_broker_requests_total", requests.get());
    put(out, "qel_broker_replies_total", replies.get());
    put(out, "qel_broker_queue_requests", queue_requests.get());
    put(out, "qel_broker_service_queue_bytes", queue_bytes.get());
    put(out, "qel_broker_workers", workers.get());
}

}  // namespace qel::metrics
