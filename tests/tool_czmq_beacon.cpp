// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// CZMQ's own zbeacon actor as a ZRE peer's beacon, so tests check that qel's beacons
// and CZMQ's meet: same group, port and form, in IPv6 mode (ZSYS_IPV6=1) as in IPv4. It
// binds a ROUTER (its "mailbox") on every address, beacons its UUID and that port every
// 250 ms through zbeacon on UDP 5670, and prints, once per sender:
//   HOST <address>                  what zbeacon chose (after CONFIGURE)
//   BEACON <uuid> <port> <address>  a ZRE beacon heard (not ours)
//   HELLO <uuid> <endpoint>         a ZRE HELLO that reached the mailbox: its sender
//                                   heard our beacon and connected where it came from
// Ends after 60 s, or when stdin closes.
#include <czmq.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string hex(const unsigned char* p, std::size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

}  // namespace

int main()
{
    zsys_init();
    zsys_set_logstream(stderr);
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    zsock_set_ipv6(router, zsys_ipv6());
    const int port = zsock_bind(router, "tcp://*:*[49200-]");
    if (port < 0) {
        std::fprintf(stderr, "cannot bind the mailbox\n");
        return 1;
    }
    unsigned char beacon[22] = {'Z', 'R', 'E', 1};
    for (int i = 4; i < 20; ++i) beacon[i] = static_cast<unsigned char>(std::rand() ^ getpid() * i);
    beacon[20] = static_cast<unsigned char>(port >> 8);
    beacon[21] = static_cast<unsigned char>(port & 0xFF);
    const std::string self = hex(beacon + 4, 16);

    zactor_t* speaker = zactor_new(zbeacon, nullptr);
    zsock_send(speaker, "si", "CONFIGURE", 5670);
    char* host = zstr_recv(speaker);
    std::printf("HOST %s\n", host ? host : "");
    std::fflush(stdout);
    zstr_free(&host);
    zsock_send(speaker, "sbi", "PUBLISH", beacon, sizeof beacon, 250);
    zsock_send(speaker, "sb", "SUBSCRIBE", "ZRE", 3);

    std::set<std::string> heard, greeted;
    const std::int64_t end = zclock_mono() + 60000;
    zpoller_t* poller = zpoller_new(speaker, router, nullptr);
    while (zclock_mono() < end) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 0) > 0) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) <= 0) break;
        }
        void* which = zpoller_wait(poller, 100);
        if (which == speaker) {
            char* from = nullptr;
            zframe_t* content = nullptr;
            if (zsock_recv(speaker, "sf", &from, &content) == 0 && content &&
                zframe_size(content) == 22) {
                const std::string uuid = hex(zframe_data(content) + 4, 16);
                const int p = zframe_data(content)[20] << 8 | zframe_data(content)[21];
                if (uuid != self && heard.insert(uuid).second) {
                    std::printf("BEACON %s %d %s\n", uuid.c_str(), p, from ? from : "");
                    std::fflush(stdout);
                }
            }
            zstr_free(&from);
            zframe_destroy(&content);
        } else if (which == router) {
            zmsg_t* msg = zmsg_recv(router);
            zframe_t* id = zmsg_first(msg);
            zframe_t* body = zmsg_next(msg);
            // HELLO: signature AA A1, id 1, version 2, sequence, then the endpoint string.
            if (id && body && zframe_size(id) == 17 && zframe_size(body) > 7 &&
                zframe_data(body)[0] == 0xAA && zframe_data(body)[1] == 0xA1 &&
                zframe_data(body)[2] == 1) {
                const std::size_t len = zframe_data(body)[6];
                const std::string uuid = hex(zframe_data(id) + 1, 16);
                if (7 + len <= zframe_size(body) && greeted.insert(uuid).second) {
                    const std::string ep(reinterpret_cast<const char*>(zframe_data(body)) + 7, len);
                    std::printf("HELLO %s %s\n", uuid.c_str(), ep.c_str());
                    std::fflush(stdout);
                }
            }
            zmsg_destroy(&msg);
        } else if (zpoller_terminated(poller)) {
            break;
        }
    }
    zpoller_destroy(&poller);
    zactor_destroy(&speaker);
    zsock_destroy(&router);
    return 0;
}
