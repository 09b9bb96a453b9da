// Builds one message with a label and a payload and sends it over SERVER/CLIENT and
// ROUTER/DEALER on tcp loopback, printing what each side received and the reply.
#include "qel/main.hpp"
#include "qel/message.hpp"
#include "qel/util.hpp"

#include <cstdio>
#include <string>

namespace {

void show(const char* who, const qel::Message& m)
{
    std::printf("  %-7s got form=%s level=%s label=%s origin=%llu seqno=%llu payload=[", who,
                m.form().c_str(), qel::level::name(m.level()), m.label().c_str(),
                static_cast<unsigned long long>(m.origin()), static_cast<unsigned long long>(m.seqno()));
    for (size_t i = 0; i < m.payload().size(); ++i)
        std::printf("%s\"%s\"", i ? ", " : "", m.payload()[i].to_string().c_str());
    std::printf("] identity=[%s]\n", qel::binstr(m.remote_id()).c_str());
}

void exchange(zmq::socket_type stype, zmq::socket_type ctype)
{
    zmq::context_t ctx;
    zmq::socket_t server(ctx, stype);
    zmq::socket_t client(ctx, ctype);
    server.bind("tcp://127.0.0.1:*");
    const std::string endpoint = server.get(zmq::sockopt::last_endpoint);
    client.connect(endpoint);
    std::printf("%s <-> %s on %s\n", qel::sock_type_name(qel::sock_type(server)).c_str(),
                qel::sock_type_name(qel::sock_type(client)).c_str(), endpoint.c_str());

    qel::Message out("DEMO", qel::level::MessageLevel::info);
    out.set_label_object({{"greeting", "hello"}, {"n", 1}});
    out.set_coord(7, 0);
    out.set_seqno(1);
    out.add(zmq::message_t(std::string("first payload frame")));
    out.add(zmq::message_t(std::string("second")));
    auto parts = out.toparts();
    qel::send_clientish(client, parts);

    zmq::multipart_t in;
    qel::remote_identity_t remid;
    qel::recv_serverish(server, in, remid);
    qel::Message got;
    got.fromparts(in);
    got.set_remote_id(remid);
    show("server", got);

    qel::Message reply("DEMO", qel::level::MessageLevel::info);
    reply.set_label("reply");
    reply.add(zmq::message_t(std::string("thanks")));
    auto rparts = reply.toparts();
    qel::send_serverish(server, rparts, got.remote_id());
    zmq::multipart_t back;
    qel::recv_clientish(client, back);
    qel::Message answer;
    answer.fromparts(back);
    show("client", answer);
}

}  // namespace

int main()
{
    qel::init_all();
    exchange(zmq::socket_type::server, zmq::socket_type::client);
    exchange(zmq::socket_type::router, zmq::socket_type::dealer);
    return 0;
}
