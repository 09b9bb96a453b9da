/*
 * Runs a ZRE discovery node: a background thread broadcasts UDP beacons, links a DEALER to each
 * peer it accepts, reads peers' messages from one ROUTER mailbox and reports arrivals and
 * departures. Node forwards to Engine, which owns the ZeroMQ context, the thread and the owner's
 * end of an inproc PAIR; Loop holds the other end and the state the thread works on. Events travel
 * up that pair and "$TERM" travels down it. Loop copies the configuration at start(), so later
 * setter calls wait for the next start, except for the shared verbose flag. A peer starts as a
 * record made by a beacon or a HELLO, counts as present once its HELLO is accepted, and leaves by
 * GOODBYE, port-0 beacon, sequence gap, replacement or expiry.
 */
#include "qel/zre.hpp"

#include "zre_codec.hpp"

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace qel::zre {

namespace {

using clock_t_ = std::chrono::steady_clock;
using time_point_t = clock_t_::time_point;
using std::chrono::milliseconds;

// Made-up identifiers must not grow our tables, or our descriptors, without end. Beacons
// cost a sender nothing, so the records they alone created (no HELLO yet) get a smaller share.
constexpr std::size_t MAX_PEERS = 1024;
constexpr std::size_t MAX_UNGREETED = 64;
// Uuids that announced their leaving are remembered, so that a late beacon or HELLO cannot bring
// them straight back.
constexpr std::size_t MAX_DEPARTED = 4096;
// Larger mailbox frames disconnect the sender; real HELLOs are far smaller.
constexpr std::int64_t MAX_FRAME = 4 * 1024 * 1024;
// Events wait here until the owner polls; a full queue drops with a warning instead
// of blocking discovery.
constexpr int EVENT_HWM = 100000;
// Time a leaving node gives its GOODBYEs to reach connected peers.
constexpr int FAREWELL_LINGER_MS = 100;
// 49152; setup() probes upward from here to 65535 for a free mailbox port.
constexpr std::uint16_t FIRST_EPHEMERAL = 0xC000;

// Closes a plain file descriptor exactly once.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    // The source is left at -1, so its destructor closes nothing and the descriptor keeps one
    // owner.
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        // Without this test a self-move would close the descriptor that is being kept.
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    // A copy would close the same number a second time, by when it may belong to another open
    // file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    void reset()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

  private:
    int m_fd{-1};
};

// The addresses are in network byte order. With `any` set, the mailbox binds to the wildcard and
// the advertised endpoint uses the host name instead of `addr`.
struct NetChoice {
    bool loopback{false};
    bool any{false};
    std::string ifname;
    in_addr addr{};
    in_addr bcast{};
};

std::string ip_text(const in_addr& a)
{
    char buf[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Discovery within this host: beacons to the loopback broadcast address reach the nodes here that
// share the beacon port.
NetChoice loopback_choice()
{
    NetChoice c;
    c.loopback = true;
    c.ifname = "lo";
    c.addr.s_addr = htonl(INADDR_LOOPBACK);
    c.bcast.s_addr = htonl(0x7FFFFFFF);  // 127.255.255.255
    return c;
}

bool usable(const ifaddrs& ifa)
{
    const unsigned flags = ifa.ifa_flags;
    // ifa_addr may be null for an interface without an address, so it is tested before the family
    // is read. On Linux ifa_broadaddr shares storage with the point-to-point destination, so
    // IFF_BROADCAST has to confirm what the pointer holds.
    return ifa.ifa_addr && ifa.ifa_addr->sa_family == AF_INET && (flags & IFF_UP) &&
           !(flags & IFF_LOOPBACK) && !(flags & IFF_POINTOPOINT) && !(flags & IFF_SLAVE) &&
           (flags & IFF_BROADCAST) && ifa.ifa_broadaddr;
}

// Callers must have checked that ifa_addr is IPv4 and that ifa_broadaddr is not null; neither is
// tested again here.
NetChoice from_ifaddr(const ifaddrs& ifa)
{
    NetChoice c;
    c.ifname = ifa.ifa_name ? ifa.ifa_name : "";
    c.addr = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr)->sin_addr;
    // From the netmask, as CZMQ does: an address added without "brd" has no broadcast set.
    if (ifa.ifa_netmask && ifa.ifa_netmask->sa_family == AF_INET) {
        const auto mask = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask)->sin_addr.s_addr;
        c.bcast.s_addr = (c.addr.s_addr & mask) | ~mask;
    } else {
        c.bcast = reinterpret_cast<const sockaddr_in*>(ifa.ifa_broadaddr)->sin_addr;
    }
    return c;
}

// The interface as CZMQ picks it: a name, an address or an index in `wanted`, else the
// first up, broadcast-capable, non-loopback, non-point-to-point one. Loopback when there
// is none, or when `wanted` names the loopback interface.
NetChoice choose_interface(const std::string& wanted, const std::string& who)
{
    // The wildcard skips the interface list: the mailbox listens on all addresses and beacons go
    // to 255.255.255.255.
    if (wanted == "*") {
        NetChoice c;
        c.any = true;
        c.ifname = "*";
        c.addr.s_addr = htonl(INADDR_ANY);
        c.bcast.s_addr = htonl(INADDR_BROADCAST);
        return c;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        spdlog::warn("[zre {}] cannot list interfaces, discovering over loopback", who);
        return loopback_choice();
    }
    // The loop below returns from several places; the guard frees the list on each of them.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    // Just a single digit counts as an index; "12" is compared as a name or an address.
    const bool index = wanted.size() == 1 && wanted[0] >= '0' && wanted[0] <= '9';
    int nth = index ? wanted[0] - '0' : 0;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (wanted.empty() || index) {
            // The short circuit makes nth count down on usable entries alone. With "2", the first
            // two usable entries see 2 and 1 and are passed over, and the third sees 0 and is
            // taken. Entries are per address, so an interface with two IPv4 addresses counts
            // twice.
            if (usable(*ifa) && nth-- == 0) {
                return from_ifaddr(*ifa);
            }
            continue;
        }
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto& sin = *reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        // An interface has entries for other families too, which were skipped above, so a name
        // matches at its first IPv4 entry.
        if (wanted != (ifa->ifa_name ? ifa->ifa_name : "") && wanted != ip_text(sin.sin_addr)) {
            continue;
        }
        if (ifa->ifa_flags & IFF_LOOPBACK) {
            return loopback_choice();
        }
        // The first match decides: if it cannot broadcast, the search ends in loopback rather than
        // trying later entries.
        if ((ifa->ifa_flags & IFF_BROADCAST) && ifa->ifa_broadaddr) {
            return from_ifaddr(*ifa);
        }
        spdlog::warn("[zre {}] interface {} cannot broadcast, discovering over loopback", who,
                     wanted);
        return loopback_choice();
    }
    // An index beyond the last usable interface also arrives here. With nothing requested, a host
    // without a network is a normal case and gets a debug line instead of a warning.
    if (!wanted.empty()) {
        spdlog::warn("[zre {}] interface {} not found, discovering over loopback", who, wanted);
    } else {
        spdlog::debug("[zre {}] no broadcast interface, discovering over loopback", who);
    }
    return loopback_choice();
}

// Returns an empty Fd on failure. Port 0 lets the kernel pick one, which suits the sending socket,
// since receivers read the mailbox port from the beacon and not from the datagram's source.
Fd udp_socket(const in_addr& addr, std::uint16_t port, bool share, bool broadcast)
{
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return fd;
    }
    const int on = 1;
    // These options have to be set before bind(), and by all the sockets that share the port, or
    // the second node on a host could not listen for beacons.
    if (share) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (broadcast) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = addr;
    sin.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
        fd.reset();
    }
    return fd;
}

// Only "tcp://host:port" with a port in 1..65535 is worth a connect.
bool valid_endpoint(const std::string& ep)
{
    if (ep.compare(0, 6, "tcp://") != 0) {
        return false;
    }
    const auto colon = ep.rfind(':');
    if (colon == std::string::npos || colon <= 6 || colon + 1 >= ep.size() ||
        ep.size() - colon - 1 > 5) {
        return false;
    }
    unsigned port = 0;
    for (std::size_t i = colon + 1; i < ep.size(); ++i) {
        if (ep[i] < '0' || ep[i] > '9') {
            return false;
        }
        port = port * 10 + static_cast<unsigned>(ep[i] - '0');
    }
    // Five digits can still spell 65536 to 99999, and zeros alone give 0; both are refused here.
    return port >= 1 && port <= 65535;
}

std::string host_name()
{
    char buf[256] = {0};
    // The last byte is held back because a truncated name may come without a terminator.
    if (::gethostname(buf, sizeof buf - 1) != 0) {
        return "localhost";
    }
    return buf;
}

// The settings for one run. An unset iface falls back to the ZSYS_INTERFACE environment variable,
// while a set one is used as it stands.
struct Config {
    std::string name;
    raw_uuid_t uuid{};
    headerset_t headers;
    std::uint16_t beacon_port{DEFAULT_BEACON_PORT};
    milliseconds interval{DEFAULT_INTERVAL};
    milliseconds evasive{DEFAULT_EVASIVE};
    milliseconds expired{DEFAULT_EXPIRED};
    std::optional<std::string> iface;
};

// One remote node, stored in m_peers under its raw uuid. A record begins ungreeted, becomes ready
// on HELLO, and may turn dead in either state; a dead record has no dealer.
struct PeerRec {
    std::string uuid;  // text form
    std::string endpoint;
    std::unique_ptr<zmq::socket_t> dealer;
    // The number of the last message queued to this peer; 0 before the HELLO, which therefore goes
    // out as 1.
    std::uint16_t sent_seq{0};
    // The number of the last message accepted, not of the next one: handle() adds one before
    // comparing.
    std::uint16_t want_seq{0};
    bool ready{false};  // said HELLO, ENTER emitted
    bool dead{false};   // our sends failed: ignore it until it expires
    std::string name;
    headerset_t headers;
    // Silence up to evasive_at is normal, after it a ready peer is pinged, and at expired_at the
    // record is removed. Accepted messages push both forward.
    time_point_t evasive_at{};
    time_point_t expired_at{};
};

}  // namespace

// Everything the background thread touches after start(); the owner only creates it
// before the thread runs and destroys it after the join.
class Loop {
  public:
    // The context and the verbose flag are held by reference and must outlive this object; Engine
    // owns both and joins the thread before releasing anything.
    Loop(zmq::context_t& ctx, const Config& cfg, const std::atomic<bool>& verbose)
        : m_ctx(ctx), m_cfg(cfg), m_verbose(verbose)
    {
    }

    // Binds everything in the caller's thread, so peers can reach us before our first
    // beacon goes out. Throws or returns false on failure.
    bool setup(const std::string& pipe_ep)
    {
        const std::string wanted = m_cfg.iface ? *m_cfg.iface : env_interface();
        m_net = choose_interface(wanted, m_cfg.name);

        m_pipe = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::pair);
        // Without this, events the owner has not read could hold up the end of the context.
        m_pipe->set(zmq::sockopt::linger, 0);
        m_pipe->set(zmq::sockopt::sndhwm, EVENT_HWM);
        m_pipe->connect(pipe_ep);

        m_router = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::router);
        m_router->set(zmq::sockopt::linger, 0);
        // A restarted peer may return with the same identity while its old connection still looks
        // alive. Handover gives the identity to the new connection, which ROUTER would otherwise
        // refuse.
        m_router->set(zmq::sockopt::router_handover, 1);
        m_router->set(zmq::sockopt::maxmsgsize, MAX_FRAME);
        const std::string host = m_net.any ? "*" : ip_text(m_net.addr);
        // Wider than 16 bits so that the step past 65535 ends the loop; a 16-bit counter would
        // wrap to 0 and go on.
        std::uint32_t port = FIRST_EPHEMERAL;
        for (; port <= 0xFFFF; ++port) {
            try {
                m_router->bind("tcp://" + host + ":" + std::to_string(port));
                break;
            } catch (const zmq::error_t& e) {
                // A busy port is a reason to try the next one. Any other error, such as an address
                // that is not local, would repeat for the whole range, so it ends setup at once.
                if (e.num() != EADDRINUSE) {
                    spdlog::error("[zre {}] cannot bind mailbox on {}: {}", m_cfg.name, host,
                                  e.what());
                    return false;
                }
            }
        }
        if (port > 0xFFFF) {
            spdlog::error("[zre {}] no free mailbox port on {}", m_cfg.name, host);
            return false;
        }
        m_port = static_cast<std::uint16_t>(port);
        // Peers cannot connect to a wildcard, so the host name stands in and they must be able to
        // resolve it.
        m_endpoint = "tcp://" + (m_net.any ? host_name() : host) + ":" + std::to_string(port);

        in_addr any{};
        any.s_addr = htonl(INADDR_ANY);
        // Bound to the wildcard because beacons are addressed to the broadcast address; a socket
        // bound to the interface's own address would not receive them.
        m_udp_recv = udp_socket(any, m_cfg.beacon_port, true, true);
        // Bound to the chosen address so that it appears as the datagram's source, from which
        // receivers build our endpoint.
        m_udp_send = udp_socket(m_net.addr, 0, false, true);
        if (m_udp_recv.get() < 0 || m_udp_send.get() < 0) {
            spdlog::error("[zre {}] cannot open beacon socket on port {}: {}", m_cfg.name,
                          m_cfg.beacon_port, std::strerror(errno));
            return false;
        }
        // Encoded once, as it stays the same for the run. beacon() also compares against it to
        // recognise our own datagrams. The port is not 0 here, as 0 announces leaving.
        m_beacon = encode_beacon(Beacon{m_cfg.uuid, m_port});
        spdlog::debug("[zre {}] {} on {} ({}), beacons to {}:{}", m_cfg.name,
                      uuid_text(m_cfg.uuid), m_endpoint, m_net.ifname, ip_text(m_net.bcast),
                      m_cfg.beacon_port);
        return true;
    }

    const std::string& endpoint() const { return m_endpoint; }

    // The thread's body: never throws.
    void run() noexcept
    {
        // An exception leaving this noexcept body would end the process. A failed loop still goes
        // through the farewell and clean-up below, but the thread stays joinable until the owner
        // calls stop().
        try {
            loop();
        } catch (const std::exception& e) {
            spdlog::error("[zre {}] discovery thread failed: {}", m_cfg.name, e.what());
        } catch (...) {
            spdlog::error("[zre {}] discovery thread failed", m_cfg.name);
        }
        try {
            farewell();
        } catch (...) {
        }
        // The sockets are closed by the thread that used them. Closing the dealers starts the
        // linger set in farewell(), and the context's destructor then waits for it.
        m_peers.clear();
        m_router.reset();
        m_pipe.reset();
        m_udp_recv.reset();
        m_udp_send.reset();
    }

  private:
    static std::string env_interface()
    {
        const char* v = std::getenv("ZSYS_INTERFACE");
        return v ? v : "";
    }

    // Relaxed order is enough, because no other data is published through this flag.
    bool trace() const { return m_verbose.load(std::memory_order_relaxed); }

    void loop()
    {
        // Peers are checked as often as the shorter timeout, but at least once a second. With
        // evasive at 200 ms and expired at 5000 ms the tick is 200 ms, so a silent peer is noticed
        // about one tick late at most.
        const auto tick = std::min({m_cfg.evasive, m_cfg.expired, milliseconds(1000)});
        send_beacon(m_beacon);
        auto now = clock_t_::now();
        auto next_beacon = now + m_cfg.interval;
        auto next_reap = now + tick;
        while (true) {
            now = clock_t_::now();
            const auto wake = std::min(next_beacon, next_reap);
            // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until
            // the deadline.
            const long wait =
                wake > now ? static_cast<long>(
                                 std::chrono::ceil<milliseconds>(wake - now).count())
                           : 0;
            // The code below relies on this order. The null socket makes zmq_poll watch the plain
            // descriptor.
            zmq_pollitem_t items[3] = {
                {m_pipe->handle(), 0, ZMQ_POLLIN, 0},
                {m_router->handle(), 0, ZMQ_POLLIN, 0},
                {nullptr, m_udp_recv.get(), ZMQ_POLLIN, 0},
            };
            if (zmq_poll(items, 3, wait) < 0) {
                // An interrupted wait is no failure; the next pass works out the remaining time
                // afresh.
                if (zmq_errno() == EINTR) {
                    continue;
                }
                throw zmq::error_t();
            }
            // Looked at first, so a request to stop is not held up by peer traffic.
            if ((items[0].revents & ZMQ_POLLIN) && command()) {
                return;
            }
            if (items[1].revents & ZMQ_POLLIN) {
                // The limit of 100 per pass lets the timers and the owner's pipe have their turn
                // during a flood. What remains makes the next poll return at once.
                for (int i = 0; i < 100 && mailbox(); ++i) {
                }
            }
            if (items[2].revents & ZMQ_POLLIN) {
                for (int i = 0; i < 100 && beacon(); ++i) {
                }
            }
            now = clock_t_::now();
            if (now >= next_beacon) {
                send_beacon(m_beacon);
                // Adding to the old deadline keeps the rhythm free of drift. If that deadline has
                // passed too, the missed beacons are skipped: due at 5000 with a 1000 ms interval
                // and now at 7300, the next is set to 8300.
                next_beacon += m_cfg.interval;
                if (next_beacon <= now) {
                    next_beacon = now + m_cfg.interval;
                }
            }
            if (now >= next_reap) {
                reap(now);
                next_reap = now + tick;
            }
        }
    }

    // True when the owner asks us to stop.
    bool command()
    {
        zmq::message_t cmd;
        if (!m_pipe->recv(cmd, zmq::recv_flags::dontwait)) {
            return false;
        }
        // Any other text is consumed and ignored.
        return cmd.to_string_view() == "$TERM";
    }

    void send_beacon(const std::string& bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = m_net.bcast;
        to.sin_port = htons(m_cfg.beacon_port);
        // A failed beacon is not fatal, since the network may come back; the next interval sends
        // again.
        if (::sendto(m_udp_send.get(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            spdlog::debug("[zre {}] beacon not sent: {}", m_cfg.name, std::strerror(errno));
        }
    }

    // Leaving: the port-0 beacon reaches everyone at once; GOODBYE also reaches peers
    // that lost the datagram. Zyre in beacon mode counts GOODBYE and otherwise ignores it.
    void farewell()
    {
        if (m_udp_send.get() < 0) {
            return;
        }
        send_beacon(encode_beacon(Beacon{m_cfg.uuid, 0}));
        for (auto& [raw, rec] : m_peers) {
            // Peers that have not greeted us get the beacon alone.
            if (rec.ready && rec.dealer && !rec.dead) {
                Message bye;
                bye.id = msgid_e::goodbye;
                send(rec, bye);
                // send() drops the dealer when it fails, so the pointer has to be tested again.
                if (rec.dealer) {
                    // create() set the linger to 0, with which closing the socket would throw the
                    // queued GOODBYE away.
                    rec.dealer->set(zmq::sockopt::linger, FAREWELL_LINGER_MS);
                }
            }
        }
    }

    bool departed(const raw_uuid_t& uuid) const { return m_departed.count(uuid) != 0; }

    void mark_departed(const raw_uuid_t& uuid, time_point_t now)
    {
        // The map is ordered by uuid, so the entry that makes room is the one with the smallest
        // uuid, not the oldest.
        if (m_departed.size() >= MAX_DEPARTED) {
            m_departed.erase(m_departed.begin());
        }
        m_departed[uuid] = now;
    }

    // One datagram; false when none was waiting.
    bool beacon()
    {
        char buf[64];
        sockaddr_in from{};
        socklen_t fromlen = sizeof from;
        // MSG_TRUNC returns the datagram's full length even when it exceeds the buffer, which is
        // how the size test below detects an oversized one.
        const ssize_t n = ::recvfrom(m_udp_recv.get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
            return false;
        }
        if (static_cast<std::size_t>(n) > sizeof buf || fromlen != sizeof from ||
            from.sin_family != AF_INET) {
            // True here means that a datagram was consumed, not that it was accepted, so the
            // caller goes on draining.
            return true;
        }
        const std::string_view bytes(buf, static_cast<std::size_t>(n));
        // Our own broadcasts come back to us; comparing bytes discards them before any decoding.
        if (bytes == m_beacon) {
            return true;
        }
        const auto b = decode_beacon(bytes);
        if (!b || b->uuid == m_cfg.uuid || departed(b->uuid)) {
            return true;
        }
        const auto now = clock_t_::now();
        auto it = m_peers.find(b->uuid);
        // An unknown sender is recorded as departed as well, so an earlier beacon of its that
        // arrives out of order creates no record.
        if (b->port == 0) {
            if (it != m_peers.end()) {
                if (trace()) {
                    spdlog::info("[zre {}] {} leaves by beacon", m_cfg.name, it->second.uuid);
                }
                remove(it);
            }
            mark_departed(b->uuid, now);
            return true;
        }
        // A beacon from a known peer does not extend its timers; that takes a message through the
        // mailbox.
        if (it != m_peers.end()) {
            return true;
        }
        // The beacon carries a port but no address, so the host comes from the datagram's source.
        const std::string ep = "tcp://" + ip_text(from.sin_addr) + ":" + std::to_string(b->port);
        // Another uuid at our own endpoint is left over from an earlier user of this port;
        // connecting would link us to ourselves.
        if (ep == m_endpoint) {
            return true;
        }
        if (trace()) {
            spdlog::info("[zre {}] beacon from {} at {}", m_cfg.name, uuid_text(b->uuid), ep);
        }
        // The difference is the number of ungreeted records, and cannot go below zero because
        // m_ready counts a subset of m_peers. With 74 records of which 10 are ready, 64 are
        // ungreeted and the beacon is ignored. Records made directly by a HELLO do not pass this
        // test.
        if (m_peers.size() - m_ready >= MAX_UNGREETED) {
            spdlog::warn("[zre {}] too many peers that never said HELLO, ignoring {}",
                         m_cfg.name, uuid_text(b->uuid));
            return true;
        }
        create(b->uuid, ep, now);
        return true;
    }

    // A record with a DEALER connected to ep and our HELLO queued on it.
    PeerRec* create(const raw_uuid_t& uuid, const std::string& ep, time_point_t now)
    {
        // Returns null, with the table unchanged, when it is full or the connect fails.
        if (m_peers.size() >= MAX_PEERS) {
            spdlog::warn("[zre {}] too many peers, ignoring {}", m_cfg.name, uuid_text(uuid));
            return nullptr;
        }
        PeerRec rec;
        rec.uuid = uuid_text(uuid);
        rec.endpoint = ep;
        // The timers start before any reply, so a peer that stays silent still expires.
        rec.evasive_at = now + m_cfg.evasive;
        rec.expired_at = now + m_cfg.expired;
        try {
            auto dealer = std::make_unique<zmq::socket_t>(m_ctx, zmq::socket_type::dealer);
            // One marker byte and the 16 uuid bytes make the 17 that mailbox() expects of a
            // sender's identity. ZeroMQ reserves identities that begin with a zero byte, which the
            // marker rules out.
            std::string identity(1, '\x01');
            identity.append(reinterpret_cast<const char*>(m_cfg.uuid.data()), m_cfg.uuid.size());
            dealer->set(zmq::sockopt::routing_id, identity);
            dealer->set(zmq::sockopt::linger, 0);
            // The queue grows with the time a peer may stay silent: 5000 ms allows 500000
            // messages. The product is formed in 64 bits and capped at 2^30, so it fits the int
            // option.
            dealer->set(zmq::sockopt::sndhwm,
                        static_cast<int>(std::min<std::int64_t>(m_cfg.expired.count() * 100,
                                                                1 << 30)));
            dealer->set(zmq::sockopt::sndtimeo, 0);
            // Connecting runs in the background, so an exception here points to a bad address or a
            // lack of resources, not to an unreachable host.
            dealer->connect(ep);
            rec.dealer = std::move(dealer);
        } catch (const zmq::error_t& e) {
            spdlog::warn("[zre {}] cannot connect to {} at {}: {}", m_cfg.name, rec.uuid, ep,
                         e.what());
            return nullptr;
        }
        // Stored only after the connect succeeded. The uuid must not be in the table yet, or a
        // ready record would be overwritten and m_ready left too high. The returned pointer stays
        // valid while other records come and go, as std::map does not move its elements.
        auto& stored = m_peers[uuid] = std::move(rec);
        Message hello;
        hello.id = msgid_e::hello;
        hello.endpoint = m_endpoint;
        hello.name = m_cfg.name;
        hello.headers = m_cfg.headers;
        // HELLO has to be the first message on the link, because the receiver accepts it with
        // sequence 1 only.
        send(stored, hello);
        return &stored;
    }

    void send(PeerRec& rec, Message& msg)
    {
        if (!rec.dealer || rec.dead) {
            return;
        }
        // The cast wraps 65535 to 0, as the receiving side does in handle(). The caller's message
        // is modified, so it needs no number of its own.
        msg.sequence = static_cast<std::uint16_t>(rec.sent_seq + 1);
        const std::string body = encode(msg);
        bool sent = false;
        try {
            sent = rec.dealer->send(zmq::buffer(body), zmq::send_flags::dontwait).has_value();
        } catch (const zmq::error_t& e) {
            spdlog::warn("[zre {}] send to {} failed: {}", m_cfg.name, rec.uuid, e.what());
        }
        // The counter moves on once the message is queued; a failed send uses up no number.
        if (sent) {
            rec.sent_seq = msg.sequence;
            return;
        }
        // Like Zyre: a peer we cannot keep up with is written off until it expires.
        spdlog::warn("[zre {}] peer {} does not keep up, dropping our link", m_cfg.name, rec.uuid);
        // The record stays so that the peer's beacons do not open a new link at once. Its ready
        // flag stays too, so EXIT is still reported on removal. A fresh HELLO replaces the record
        // before expiry.
        rec.dead = true;
        rec.dealer.reset();
    }

    void emit(const char* type, const PeerRec& rec)
    {
        // The frames are type, uuid, name, address, then key and value pairs. Node::recv_event()
        // reads them in this order, so both must change together.
        zmq::multipart_t ev;
        ev.addstr(type);
        ev.addstr(rec.uuid);
        ev.addstr(rec.name);
        // The second letter tells "ENTER" from "EXIT". An EXIT still sends an empty address frame,
        // because the reader expects at least four.
        const bool enter = type[1] == 'N';
        ev.addstr(enter ? rec.endpoint : std::string());
        if (enter) {
            for (const auto& [key, value] : rec.headers) {
                ev.addstr(key);
                ev.addstr(value);
            }
        }
        if (trace()) {
            spdlog::info("[zre {}] {} {} \"{}\"", m_cfg.name, type, rec.uuid, rec.name);
        }
        if (!ev.send(*m_pipe, static_cast<int>(zmq::send_flags::dontwait))) {
            spdlog::warn("[zre {}] event queue full, {} of {} lost", m_cfg.name, type, rec.uuid);
        }
    }

    // Forgets a peer; its EXIT goes out only if its ENTER did.
    void remove(std::map<raw_uuid_t, PeerRec>::iterator it)
    {
        // The event has to be built before the erase, which destroys the record. Callers may not
        // use the iterator or a reference to the record afterwards.
        if (it->second.ready) {
            emit("EXIT", it->second);
            --m_ready;
        }
        m_peers.erase(it);
    }

    // One message from the mailbox; false when none was waiting.
    bool mailbox()
    {
        zmq::message_t identity;
        // ROUTER puts the sender's identity in front. ZeroMQ delivers a multipart message whole,
        // so the remaining frames can be read without waiting.
        if (!m_router->recv(identity, zmq::recv_flags::dontwait)) {
            return false;
        }
        zmq::message_t body;
        bool have_body = false;
        if (identity.more()) {
            have_body = m_router->recv(body, zmq::recv_flags::dontwait).has_value();
        }
        // Content frames (WHISPER, SHOUT) are not ours to use.
        for (bool more = have_body && body.more(); more;) {
            // Left unread, these frames would be taken for the identity of the next message.
            zmq::message_t skip;
            if (!m_router->recv(skip, zmq::recv_flags::dontwait)) {
                break;
            }
            more = skip.more();
        }
        // Senders that set no identity get a shorter generated one from ROUTER and are ignored
        // here.
        if (!have_body || identity.size() != 17) {
            return true;
        }
        raw_uuid_t uuid{};
        std::memcpy(uuid.data(), identity.data<char>() + 1, uuid.size());
        if (uuid == m_cfg.uuid) {
            return true;
        }
        const Decoded d = decode(body.to_string_view());
        // The dropped message does not advance want_seq, so if the sender numbered it, its next
        // message shows a gap and handle() removes the peer.
        if (d.error != decode_error_e::ok) {
            spdlog::warn("[zre {}] dropped message from {}: {}", m_cfg.name, uuid_text(uuid),
                         decode_error_name(d.error));
            return true;
        }
        handle(uuid, d.msg);
        return true;
    }

    void handle(const raw_uuid_t& uuid, const Message& msg)
    {
        const auto now = clock_t_::now();
        auto it = m_peers.find(uuid);
        if (trace()) {
            spdlog::info("[zre {}] recv id {} seq {} from {}", m_cfg.name,
                         static_cast<int>(msg.id), msg.sequence, uuid_text(uuid));
        }
        // HELLO goes its own way because it is the one message accepted from an unknown uuid.
        if (msg.id == msgid_e::hello) {
            hello(uuid, msg, it, now);
            return;
        }
        if (it == m_peers.end() || !it->second.ready || it->second.dead) {
            return;
        }
        PeerRec& rec = it->second;
        // The cast makes 0 follow 65535, matching the sender's wrap in send().
        const auto want = static_cast<std::uint16_t>(rec.want_seq + 1);
        if (msg.sequence != want) {
            spdlog::warn("[zre {}] messages lost from {} (got {}, want {})", m_cfg.name, rec.uuid,
                         msg.sequence, want);
            // One lost message ends the whole session, since there is no way to ask for it again.
            // The owner sees EXIT, and the peer's next beacon can start a new link.
            remove(it);
            return;
        }
        rec.want_seq = want;
        // Any message in sequence proves the peer alive, so PING_OK needs no branch of its own
        // below.
        rec.evasive_at = now + m_cfg.evasive;
        rec.expired_at = now + m_cfg.expired;
        if (msg.id == msgid_e::ping) {
            Message ok;
            ok.id = msgid_e::ping_ok;
            send(rec, ok);
        } else if (msg.id == msgid_e::goodbye) {
            // Without this, a beacon still waiting in the UDP socket would recreate the peer right
            // after its EXIT.
            mark_departed(uuid, now);
            remove(it);
        }
    }

    void hello(const raw_uuid_t& uuid, const Message& msg,
               std::map<raw_uuid_t, PeerRec>::iterator it, time_point_t now)
    {
        if (departed(uuid)) {
            return;
        }
        const bool known = it != m_peers.end();
        // A HELLO with another number means its sender is in mid-session with us. A ready peer is
        // removed for that; an ungreeted one keeps its record and waits for a proper HELLO.
        if (msg.sequence != 1) {
            if (known && it->second.ready) {
                spdlog::warn("[zre {}] messages lost from {} (HELLO with {})", m_cfg.name,
                             it->second.uuid, msg.sequence);
                remove(it);
            }
            return;
        }
        if (!valid_endpoint(msg.endpoint)) {
            spdlog::warn("[zre {}] HELLO from {} with bad endpoint dropped", m_cfg.name,
                         uuid_text(uuid));
            return;
        }
        PeerRec* rec = nullptr;
        // A beacon came first, so the dealer is there and our HELLO already queued. The link stays
        // on the address built from the beacon, even if the HELLO names another endpoint.
        if (known && !it->second.ready && !it->second.dead) {
            if (msg.endpoint == m_endpoint) {
                return;
            }
            rec = &it->second;
        } else {
            if (known) {
                // The peer said HELLO again: it restarted, maybe elsewhere.
                remove(it);
            } else if (msg.endpoint == m_endpoint) {
                return;
            }
            // This also queues our HELLO in reply, which a peer we had no record of needs in order
            // to greet us back.
            rec = create(uuid, msg.endpoint, now);
            if (!rec) {
                return;
            }
        }
        // The flag is false on both paths to this point, so m_ready rises once per record and
        // remove() can take it back once.
        rec->ready = true;
        ++m_ready;
        // The HELLO was number 1, so the next message must carry 2.
        rec->want_seq = 1;
        rec->name = msg.name;
        rec->headers = msg.headers;
        rec->endpoint = msg.endpoint;
        rec->evasive_at = now + m_cfg.evasive;
        rec->expired_at = now + m_cfg.expired;
        // Two live nodes cannot own one endpoint: an older record there is a node that
        // has gone without a word (killed and restarted), so it leaves now.
        for (auto other = m_peers.begin(); other != m_peers.end();) {
            if (other->first != uuid && other->second.endpoint == msg.endpoint) {
                spdlog::debug("[zre {}] {} replaced by {} at {}", m_cfg.name, other->second.uuid,
                              rec->uuid, msg.endpoint);
                // Fetched first, because remove() erases the element and invalidates `other`; rec
                // is a different element and stays valid.
                auto next = std::next(other);
                remove(other);
                other = next;
            } else {
                ++other;
            }
        }
        // Sent after the removals above, so the owner sees the old node's EXIT before this ENTER.
        emit("ENTER", *rec);
    }

    void reap(time_point_t now)
    {
        for (auto it = m_peers.begin(); it != m_peers.end();) {
            auto next = std::next(it);
            PeerRec& rec = it->second;
            // Tested before the ping, so with evasive at or above expired a peer goes without
            // being pinged. An ungreeted record goes without an event.
            if (now >= rec.expired_at) {
                spdlog::debug("[zre {}] {} expired", m_cfg.name, rec.uuid);
                remove(it);
            } else if (now >= rec.evasive_at && rec.ready) {
                // Repeated on each pass until a message from the peer moves evasive_at forward.
                Message ping;
                ping.id = msgid_e::ping;
                send(rec, ping);
            }
            it = next;
        }
        for (auto it = m_departed.begin(); it != m_departed.end();) {
            // Once the expiry time has passed, the same uuid may be discovered again.
            it = now - it->second > m_cfg.expired ? m_departed.erase(it) : std::next(it);
        }
    }

    zmq::context_t& m_ctx;
    const Config m_cfg;  // a copy: setters called after start() cannot race the thread
    const std::atomic<bool>& m_verbose;
    NetChoice m_net;
    std::unique_ptr<zmq::socket_t> m_pipe;
    std::unique_ptr<zmq::socket_t> m_router;
    Fd m_udp_recv;
    Fd m_udp_send;
    std::uint16_t m_port{0};
    std::string m_endpoint;
    // The encoded form of our uuid and mailbox port.
    std::string m_beacon;
    std::map<raw_uuid_t, PeerRec> m_peers;
    std::size_t m_ready{0};  // records in m_peers that said HELLO
    // When each departed uuid was recorded, from which reap() works out its age.
    std::map<raw_uuid_t, time_point_t> m_departed;
};

// The owner's side: it starts and joins the thread and holds what both sides need.
class Engine {
  public:
    Config cfg;
    std::atomic<bool> verbose{false};
    // Declared before the sockets so it is destroyed after them.
    std::unique_ptr<zmq::context_t> ctx;
    // The owner's end of the pair: events are received here and "$TERM" is sent.
    std::unique_ptr<zmq::socket_t> pipe;
    std::unique_ptr<Loop> loop;
    std::thread thread;
    std::string endpoint;

    int start()
    {
        // A context exists from start() until teardown(), so it marks the node as running, even if
        // the thread has ended by itself.
        if (ctx) {
            return -1;
        }
        for (const auto& [key, value] : cfg.headers) {
            // ZRE sends a header key with a one-byte length. Tested before the context is created,
            // so there is nothing to undo.
            if (key.size() > 255) {
                spdlog::error("[zre {}] header key longer than 255 bytes: {}...", cfg.name,
                              key.substr(0, 32));
                return -1;
            }
        }
        try {
            ctx = std::make_unique<zmq::context_t>(1);
            pipe = std::make_unique<zmq::socket_t>(*ctx, zmq::socket_type::pair);
            pipe->set(zmq::sockopt::linger, 0);
            pipe->set(zmq::sockopt::rcvhwm, EVENT_HWM);
            const std::string ep = "inproc://zre-" + uuid_text(cfg.uuid);
            // Bound before Loop::setup() connects the other end under the same name.
            pipe->bind(ep);
            loop = std::make_unique<Loop>(*ctx, cfg, verbose);
            if (!loop->setup(ep)) {
                // Clears the context again, so a later start() can retry.
                teardown();
                return -1;
            }
            endpoint = loop->endpoint();
            // The loop's thread takes no signals: SIGINT/SIGTERM belong to the owner.
            sigset_t block, old;
            // A new thread inherits its creator's signal mask, so the signals are blocked around
            // the creation and the old mask is put back, also when the creation throws.
            sigemptyset(&block);
            sigaddset(&block, SIGINT);
            sigaddset(&block, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &block, &old);
            try {
                // A raw pointer is enough because stop() joins the thread before teardown()
                // destroys the Loop.
                thread = std::thread([l = loop.get()] { l->run(); });
            } catch (...) {
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
                throw;
            }
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        } catch (const std::exception& e) {
            spdlog::error("[zre {}] start failed: {}", cfg.name, e.what());
            teardown();
            return -1;
        }
        return 0;
    }

    // May be called repeatedly or without a start: there is then no thread to join and the resets
    // do nothing.
    void stop() noexcept
    {
        if (thread.joinable()) {
            try {
                pipe->send(zmq::str_buffer("$TERM"), zmq::send_flags::dontwait);
            } catch (...) {
            }
            // The thread sends its farewell before this returns. It has to end first, since it
            // uses the Loop and the context released next.
            thread.join();
        }
        teardown();
    }

    // The order matters: the context's destructor waits until its sockets are closed, so they go
    // first.
    void teardown() noexcept
    {
        loop.reset();
        pipe.reset();
        ctx.reset();
    }
};

Node::Node(const std::string& name) : m_engine(std::make_unique<Engine>())
{
    // Chosen once per Node, so a stop() and start() keep the same uuid. A peer running this code
    // that noted the departure ignores it until its entry ages out.
    m_engine->cfg.uuid = random_uuid();
    m_engine->cfg.name = name.empty() ? uuid_text(m_engine->cfg.uuid).substr(0, 6) : name;
}

Node::~Node()
{
    stop();
}

std::string Node::uuid() const
{
    return uuid_text(m_engine->cfg.uuid);
}

std::string Node::name() const
{
    return m_engine->cfg.name;
}

void Node::set_header(const std::string& key, const std::string& value)
{
    // The running thread works on its own copy, so a header set now is announced from the next
    // start().
    m_engine->cfg.headers[key] = value;
}

void Node::set_verbose(bool verbose)
{
    m_engine->verbose.store(verbose);
}

void Node::set_beacon_port(std::uint16_t port)
{
    m_engine->cfg.beacon_port = port;
}

void Node::set_interval(std::chrono::milliseconds interval)
{
    // A zero or negative interval would leave the beacon permanently due and the loop spinning.
    m_engine->cfg.interval = std::max(interval, milliseconds(1));
}

void Node::set_evasive_timeout(std::chrono::milliseconds timeout)
{
    m_engine->cfg.evasive = std::max(timeout, milliseconds(1));
}

void Node::set_expired_timeout(std::chrono::milliseconds timeout)
{
    m_engine->cfg.expired = std::max(timeout, milliseconds(1));
}

void Node::set_interface(const std::string& iface)
{
    m_engine->cfg.iface = iface;
}

int Node::start()
{
    return m_engine->start();
}

void Node::stop()
{
    m_engine->stop();
}

zmq::socket_t* Node::socket()
{
    // Null while the node is not running. The Engine keeps ownership and stop() destroys the
    // socket, so the pointer must not be kept beyond that.
    return m_engine->pipe.get();
}

std::optional<Event> Node::recv_event()
{
    if (!m_engine->pipe) {
        return std::nullopt;
    }
    zmq::multipart_t parts;
    // Does not wait. No event and an incomplete one both give an empty result.
    if (!parts.recv(*m_engine->pipe, static_cast<int>(zmq::recv_flags::dontwait)) ||
        parts.size() < 4) {
        return std::nullopt;
    }
    Event ev;
    ev.type = parts.popstr();
    ev.peer_uuid = parts.popstr();
    ev.peer_name = parts.popstr();
    ev.peer_addr = parts.popstr();
    // Keys and values come in pairs; a single frame left at the end is ignored.
    while (parts.size() >= 2) {
        std::string key = parts.popstr();
        ev.headers[std::move(key)] = parts.popstr();
    }
    return ev;
}

std::string Node::endpoint() const
{
    // Empty until a start() succeeds; stop() does not clear it.
    return m_engine->endpoint;
}

}  // namespace qel::zre
