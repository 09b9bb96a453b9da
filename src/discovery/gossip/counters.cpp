// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "discovery/gossip/counters.hpp"

#include <iterator>

namespace qel::metrics {

void HubCounters::collect(std::vector<Sample>& out) const
{
    put(out, "qel_gossip_hub_clients", clients.get());
    put(out, "qel_gossip_hub_tuples", tuples.get());
    put(out, "qel_gossip_hub_evictions_total", evictions.get());
}

}  // namespace qel::metrics
