// CZMQ's own zgossip actor, driven over stdin/stdout, so tests can check that our hub and
// our client speak ZGOSSIP as CZMQ does. Lines out: "PORT <n>" (hub, after its bind),
// "DELIVER <key> <value>" for each tuple the actor delivers, "STATUS <n>". Lines in:
// "PUBLISH <key> <value>", "STATUS"; end of input ends the program.
//   tool_czmq_gossip hub [endpoint]     bind (default tcp://127.0.0.1:*)
//   tool_czmq_gossip client <endpoint>  connect to a hub
#include <czmq.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
    if (mode == "hub") {
        zstr_sendx(actor, "BIND", argc > 2 ? argv[2] : "tcp://127.0.0.1:*", NULL);
        zstr_sendx(actor, "PORT", NULL);
        char* cmd = nullptr;
        char* port = nullptr;
        zstr_recvx(actor, &cmd, &port, NULL);
        std::printf("PORT %s\n", port ? port : "-1");
        zstr_free(&cmd);
        zstr_free(&port);
    } else if (mode == "client" && argc > 2) {
        zstr_sendx(actor, "CONNECT", argv[2], NULL);
    } else {
        std::fprintf(stderr, "bad mode %s\n", mode.c_str());
        zactor_destroy(&actor);
        return 2;
    }
    std::fflush(stdout);
    std::string buf;
    while (true) {
        zmq_pollitem_t items[2] = {{zsock_resolve(actor), 0, ZMQ_POLLIN, 0},
                                   {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 2, 1000) < 0) {
            break;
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
    zactor_destroy(&actor);
    return 0;
}
