// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// CZMQ's own zgossip actor, driven over stdin/stdout, so tests can check that our hub and
// our client speak ZGOSSIP as CZMQ does. Lines out: "PORT <n>" (hub, after its bind),
// "DELIVER <key> <value>" for each tuple the actor delivers, "STATUS <n>". Lines in:
// "PUBLISH <key> <value>", "STATUS"; end of input ends the program.
//   tool_czmq_gossip hub [endpoint]     bind (default tcp://127.0.0.1:*)
//   tool_czmq_gossip client <endpoint>  connect to a hub
//   tool_czmq_gossip node <endpoint> NAME [KEY=VALUE...]
//       a ZRE node whose gossip goes through CZMQ's actor, as other ZRE implementations
//       use it: the actor connects to the hub, and our agent publishes to and learns from
//       the actor (bound on loopback) only. Prints "ENTER NAME KEY=VALUE,..." and
//       "EXIT NAME"; end of input stops the agent cleanly, then the actor.
// CURVE (needs CZMQ built with its draft API; Debian's libczmq ignores the keys): with
// CZMQ_GOSSIP_CERT=FILE (a secret certificate) the actor takes that key pair; a hub then
// binds as a CURVE server admitting the certificates of CZMQ_GOSSIP_ALLOW=DIR (CZMQ's
// zauth), and a client connects as a CURVE client of CZMQ_GOSSIP_SERVERKEY=Z85.
#include "qel/zre.hpp"

#include <czmq.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tool_czmq_gossip hub [endpoint] | client <endpoint>\n");
        return 2;
    }
    const std::string mode = argv[1];
    zsys_init();
    zactor_t* actor = zactor_new(zgossip, const_cast<char*>(mode.c_str()));
    // The actor points CZMQ's log at stdout, which carries our results only.
    zsys_set_logstream(stderr);
    const char* cert_file = std::getenv("CZMQ_GOSSIP_CERT");
    const char* allow = std::getenv("CZMQ_GOSSIP_ALLOW");
    const char* server_key = std::getenv("CZMQ_GOSSIP_SERVERKEY");
    zactor_t* auth = nullptr;
    if (cert_file) {
        zcert_t* cert = zcert_load(cert_file);
        if (!cert) {
            std::fprintf(stderr, "cannot load %s\n", cert_file);
            return 1;
        }
        zstr_sendx(actor, "SET PUBLICKEY", zcert_public_txt(cert), NULL);
        zstr_sendx(actor, "SET SECRETKEY", zcert_secret_txt(cert), NULL);
        zcert_destroy(&cert);
        if (mode == "hub") {
            auth = zactor_new(zauth, nullptr);
            zstr_sendx(auth, "CURVE", allow ? allow : CURVE_ALLOW_ANY, NULL);
            zsock_wait(auth);
        }
    }
    if (mode == "hub") {
        zstr_sendx(actor, "BIND", argc > 2 ? argv[2] : "tcp://127.0.0.1:*", NULL);
        zstr_sendx(actor, "PORT", NULL);
        char* cmd = nullptr;
        char* port = nullptr;
        zstr_recvx(actor, &cmd, &port, NULL);
        std::printf("PORT %s\n", port ? port : "-1");
        zstr_free(&cmd);
        zstr_free(&port);
    } else if ((mode == "client" || mode == "node") && argc > 2) {
        if (cert_file && server_key) {
            zstr_sendx(actor, "CONNECT", argv[2], server_key, NULL);
        } else {
            zstr_sendx(actor, "CONNECT", argv[2], NULL);
        }
    } else {
        std::fprintf(stderr, "bad mode %s\n", mode.c_str());
        zactor_destroy(&actor);
        return 2;
    }
    std::unique_ptr<qel::zre::Agent> agent;
    if (mode == "node") {
        if (argc < 4) {
            std::fprintf(stderr, "node needs a hub and a name\n");
            zactor_destroy(&actor);
            return 2;
        }
        zstr_sendx(actor, "BIND", "tcp://127.0.0.1:*", NULL);
        zstr_sendx(actor, "PORT", NULL);
        char* cmd = nullptr;
        char* port = nullptr;
        zstr_recvx(actor, &cmd, &port, NULL);
        agent = std::make_unique<qel::zre::Agent>(argv[3]);
        agent->set_gossip_connect(std::string("tcp://127.0.0.1:") + (port ? port : "0"));
        zstr_free(&cmd);
        zstr_free(&port);
        for (int i = 4; i < argc; ++i) {
            const std::string kv = argv[i];
            const auto eq = kv.find('=');
            agent->set_header(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
        }
        if (agent->start() != 0) {
            std::fprintf(stderr, "agent did not start\n");
            zactor_destroy(&actor);
            return 1;
        }
    }
    std::fflush(stdout);
    std::string buf;
    while (true) {
        zmq_pollitem_t items[3] = {{zsock_resolve(actor), 0, ZMQ_POLLIN, 0},
                                   {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0},
                                   {agent ? agent->socket()->handle() : nullptr, -1, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, agent ? 3 : 2, 1000) < 0) {
            break;
        }
        while (agent) {
            const auto ev = agent->recv_event();
            if (!ev) {
                break;
            }
            std::string line = std::string(qel::zre::event_name(ev->type)) + " " + ev->peer_name;
            bool first = true;
            for (const auto& [k, v] : ev->headers) {
                line += (first ? " " : ",") + k + "=" + v;
                first = false;
            }
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
        if (items[0].revents & ZMQ_POLLIN) {
            zmsg_t* msg = zmsg_recv(actor);
            if (!msg) {
                break;
            }
            char* what = zmsg_popstr(msg);
            char* a = zmsg_popstr(msg);
            char* b = zmsg_popstr(msg);
            if (what && a) {
                std::printf("%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
                std::fflush(stdout);
            }
            zstr_free(&what);
            zstr_free(&a);
            zstr_free(&b);
            zmsg_destroy(&msg);
        }
        if (items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR)) {
            char chunk[4096];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                const std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (line.rfind("PUBLISH ", 0) == 0) {
                    const std::string rest = line.substr(8);
                    const auto sp = rest.find(' ');
                    const std::string key = rest.substr(0, sp);
                    const std::string value = sp == std::string::npos ? "" : rest.substr(sp + 1);
                    zstr_sendx(actor, "PUBLISH", key.c_str(), value.c_str(), NULL);
                } else if (line == "STATUS") {
                    zstr_sendx(actor, "STATUS", NULL);
                }
            }
        }
    }
    if (agent) {
        // The agent's withdrawal goes to the actor, which passes it on to the hub.
        agent->stop();
        zclock_sleep(300);
    }
    zactor_destroy(&actor);
    zactor_destroy(&auth);
    return 0;
}
