// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The Prometheus side: the registry's snapshot as metric families, served over HTTP by
// prometheus-cpp's Exposer.
#include "metrics/registry.hpp"

#include "core/env.hpp"
#include "qel/endpoint.hpp"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qel::metrics {

namespace {

std::vector<prometheus::MetricFamily> families()
{
    const auto samples = snapshot();
    // Objects of equal labels (two ports of one name outside a node, say) are summed: a
    // scrape must not hold one series twice.
    std::map<std::string, std::map<labels_t, double>> by_name;
    for (const auto& s : samples) by_name[s.name][s.labels] += s.value;
    std::vector<prometheus::MetricFamily> out;
    for (const auto& d : descriptions()) {
        const auto it = by_name.find(d.name);
        if (it == by_name.end()) continue;
        prometheus::MetricFamily f;
        f.name = d.name;
        f.help = d.help;
        f.type = d.type == type_e::counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
        for (const auto& [labels, value] : it->second) {
            prometheus::ClientMetric m;
            for (const auto& [k, v] : labels) {
                if (!v.empty()) m.label.push_back({k, v});
            }
            if (d.type == type_e::counter)
                m.counter.value = value;
            else
                m.gauge.value = value;
            f.metric.push_back(std::move(m));
        }
        out.push_back(std::move(f));
    }
    return out;
}

struct Collector final : prometheus::Collectable {
    std::vector<prometheus::MetricFamily> Collect() const override { return families(); }
};

struct Serving {
    std::mutex mutex;
    std::string address;
    std::shared_ptr<Collector> collector;
    std::unique_ptr<prometheus::Exposer> exposer;
};

Serving& serving()
{
    // The registry is made first, so it outlives the server that reads it.
    (void)registered();
    static Serving s;
    return s;
}

[[noreturn]] void refuse(const std::string& address, const std::string& why)
{
    throw std::runtime_error("metrics: cannot serve on " + address + ": " + why);
}

// "HOST:PORT" as civetweb's listening address "IPV4:PORT"; no host, no default.
std::string listen_address(const std::string& address)
{
    const TcpAddress parsed = parse_host_port(address);
    if (!parsed.port || parsed.host.empty()) refuse(address, "not HOST:PORT (the host is required)");
    const std::string& host = parsed.host;
    const std::string& port = *parsed.port;
    if (!parsed.port_value()) refuse(address, "not a port number: '" + port + "'");
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
            refuse(address, "no IPv4 address for host '" + host + "'");
        a = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text) + ":" + port;
}

std::atomic<bool> env_tried{false};

}  // namespace

std::string exposition()
{
    return prometheus::TextSerializer().Serialize(families());
}

int serve(const std::string& address)
{
    Serving& s = serving();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.exposer) throw std::runtime_error("metrics: already serving on " + s.address);
    const std::string listen = listen_address(address);
    std::unique_ptr<prometheus::Exposer> exposer;
    try {
        // One thread: a scrape a second needs no more, and each costs a core's share.
        exposer = std::make_unique<prometheus::Exposer>(listen, 1);
    }
    catch (const std::exception& err) {
        refuse(address, err.what());
    }
    const auto ports = exposer->GetListeningPorts();
    if (ports.empty()) refuse(address, "the HTTP server listens nowhere");
    auto collector = std::make_shared<Collector>();
    exposer->RegisterCollectable(collector);
    s.collector = std::move(collector);
    s.exposer = std::move(exposer);
    s.address = address;
    spdlog::debug("[metrics] serving on {} (port {})", address, ports.front());
    return ports.front();
}

void stop_serving()
{
    Serving& s = serving();
    std::unique_ptr<prometheus::Exposer> exposer;
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        exposer = std::move(s.exposer);
        s.collector.reset();
        s.address.clear();
    }
    // Stopped outside the lock: a scrape in progress finishes first.
    exposer.reset();
}

void serve_from_env()
{
    if (env_tried.load(std::memory_order_acquire) || env_tried.exchange(true)) return;
    const std::string value = core::env_text("QEL_METRICS");
    if (value.empty()) return;
    try {
        serve(value);
    }
    catch (const std::exception& err) {
        throw std::runtime_error("QEL_METRICS=" + value + ": " + err.what());
    }
}

}  // namespace qel::metrics
