// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// The Prometheus side: the registry's snapshot as metric families (prometheus-cpp's text
// serializer), served over HTTP by civetweb.
#include "metrics/registry.hpp"

#include "core/env.hpp"
#include "qel/endpoint.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <civetweb.h>

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qel::metrics {

namespace {

using by_name_t = std::map<std::string, std::map<labels_t, double>>;

// A histogram's NAME_bucket, NAME_sum and NAME_count samples as one family: one metric per
// object (its labels without "le"), buckets in ascending bound, +Inf last.
std::optional<prometheus::MetricFamily> histogram_family(const Description& d, const by_name_t& by_name)
{
    const std::string name = d.name;
    const auto buckets = by_name.find(name + "_bucket");
    if (buckets == by_name.end()) return std::nullopt;
    std::map<labels_t, prometheus::ClientMetric> metrics;
    for (const auto& [labels, value] : buckets->second) {
        labels_t object = labels;
        const auto le = object.find("le");
        if (le == object.end()) continue;
        const double bound = le->second == "+Inf" ? std::numeric_limits<double>::infinity() : std::stod(le->second);
        object.erase(le);
        metrics[object].histogram.bucket.push_back({static_cast<std::uint64_t>(value), bound});
    }
    const auto value_of = [&by_name](const std::string& n, const labels_t& labels) {
        const auto it = by_name.find(n);
        if (it == by_name.end()) return 0.0;
        const auto v = it->second.find(labels);
        return v == it->second.end() ? 0.0 : v->second;
    };
    prometheus::MetricFamily f;
    f.name = name;
    f.help = d.help;
    f.type = prometheus::MetricType::Histogram;
    for (auto& [labels, m] : metrics) {
        for (const auto& [k, v] : labels)
            if (!v.empty()) m.label.push_back({k, v});
        std::sort(m.histogram.bucket.begin(), m.histogram.bucket.end(),
                  [](const auto& a, const auto& b) { return a.upper_bound < b.upper_bound; });
        m.histogram.sample_count = static_cast<std::uint64_t>(value_of(name + "_count", labels));
        m.histogram.sample_sum = value_of(name + "_sum", labels);
        f.metric.push_back(std::move(m));
    }
    return f;
}

std::vector<prometheus::MetricFamily> families()
{
    const auto samples = snapshot();
    // Objects of equal labels (two ports of one name outside a node, say) are summed: a
    // scrape must not hold one series twice.
    by_name_t by_name;
    for (const auto& s : samples) by_name[s.name][s.labels] += s.value;
    std::vector<prometheus::MetricFamily> out;
    for (const auto& d : descriptions()) {
        if (d.type == type_e::histogram) {
            if (auto f = histogram_family(d, by_name)) out.push_back(std::move(*f));
            continue;
        }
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

// The HTTP server: civetweb, as prometheus-cpp's Exposer uses it, but with our handler
// alone, so a page holds the library's series and nothing else (no exposer_* series).
struct Serving {
    std::mutex mutex;
    std::string address;
    mg_context* server = nullptr;
};

Serving& serving()
{
    // The registry is made first, so it outlives the server that reads it.
    (void)registered();
    static Serving s;
    return s;
}

int metrics_page(mg_connection* conn, void*)
{
    const mg_request_info* req = mg_get_request_info(conn);
    if (req == nullptr || std::strcmp(req->request_method, "GET") != 0) {
        mg_send_http_error(conn, 405, "%s", "only GET");
        return 405;
    }
    const std::string body = exposition();
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: %zu\r\nConnection: close\r\n\r\n",
              body.size());
    mg_write(conn, body.data(), body.size());
    return 200;
}

// civetweb's own lines go to our debug log: its bind failure is said by serve() itself.
int civetweb_log(const mg_connection*, const char* message)
{
    spdlog::debug("[metrics] civetweb: {}", message);
    return 1;
}

// Why listen (IPV4:PORT) cannot be bound, in the system's words: civetweb says only that
// it could not start.
std::string bind_problem(const std::string& listen)
{
    const auto colon = listen.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listen.substr(colon + 1))));
    inet_pton(AF_INET, listen.substr(0, colon).c_str(), &sa.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as civetweb binds
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    const int why = errno;
    ::close(fd);
    if (rc == 0) return "the HTTP server did not start";
    if (why == EADDRINUSE)
        return "the port is in use (another exporter or program listens there): choose another port, "
               "e.g. QEL_METRICS=" + listen.substr(0, colon) + ":0 for a free one";
    return std::strerror(why);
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

// Set by the first serve_from_env() call and not cleared again, whatever came of that call.
std::atomic<bool> env_tried{false};

}  // namespace

// The text form of the current families, built on the spot; no server needs to be running.
std::string exposition()
{
    return prometheus::TextSerializer().Serialize(families());
}

int serve(const std::string& address)
{
    Serving& s = serving();
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (s.server) throw std::runtime_error("metrics: already serving on " + s.address);
    const std::string listen = listen_address(address);
    // One thread: a scrape a second needs no more, and each costs a core's share.
    const char* options[] = {"listening_ports", listen.c_str(), "num_threads", "1", nullptr};
    mg_callbacks callbacks{};
    callbacks.log_message = civetweb_log;
    mg_init_library(0);
    mg_context* server = mg_start(&callbacks, nullptr, options);
    if (server == nullptr) {
        mg_exit_library();
        refuse(address, bind_problem(listen));
    }
    mg_set_request_handler(server, "/metrics", metrics_page, nullptr);
    mg_server_port ports[1] = {};
    if (mg_get_server_ports(server, 1, ports) < 1) {
        mg_stop(server);
        mg_exit_library();
        refuse(address, "the HTTP server listens nowhere");
    }
    s.server = server;
    s.address = address;
    spdlog::debug("[metrics] serving on {} (port {})", address, ports[0].port);
    return ports[0].port;
}

void stop_serving()
{
    Serving& s = serving();
    mg_context* server = nullptr;
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        server = s.server;
        s.server = nullptr;
        s.address.clear();
    }
    // Stopped outside the lock: a scrape in progress finishes first.
    if (server != nullptr) {
        mg_stop(server);
        mg_exit_library();
    }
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
