// Broker actor, echo worker actors and the client together over tcp loopback.
#include "qel/domo/broker.hpp"
#include "qel/domo/client.hpp"
#include "qel/domo/worker.hpp"

#include "domo_test_util.hpp"

#include <gtest/gtest.h>

using namespace domotest;
using qel::domo::broker_actor;
using qel::domo::Client;
using qel::domo::echo_worker;

namespace {

class EchoTest : public ::testing::TestWithParam<Family> {
protected:
    void SetUp() override
    {
        broker = std::make_unique<Actor>(ctx, broker_actor, endpoint, GetParam().server_type);
        ASSERT_TRUE(broker->wait_ready()) << "no ready signal from the broker actor";
    }

    void TearDown() override
    {
        workers.clear();
        broker.reset();
    }

    void start_worker()
    {
        workers.push_back(std::make_unique<Actor>(ctx, echo_worker, endpoint, GetParam().client_type));
        ASSERT_TRUE(workers.back()->wait_ready()) << "no ready signal from the echo worker";
    }

    frames_t call(Client& client, const frames_t& body, const std::string& service = "echo")
    {
        zmq::multipart_t request = to_multipart(body);
        client.send(service, request);
        zmq::multipart_t reply;
        client.recv(reply);
        return to_frames(reply);
    }

    zmq::context_t ctx;
    const std::string endpoint = free_tcp_endpoint();
    std::unique_ptr<Actor> broker;
    std::vector<std::unique_ptr<Actor>> workers;
    zmq::socket_t csock{ctx, GetParam().client_type};
};

}  // namespace

TEST_P(EchoTest, request_comes_back_frame_for_frame)
{
    start_worker();
    Client client(csock, endpoint);
    EXPECT_EQ(call(client, {"one", "", "three", std::string(70000, 'x')}),
              (frames_t{"one", "", "three", std::string(70000, 'x')}));
    EXPECT_EQ(call(client, {""}), frames_t{""});
    EXPECT_EQ(call(client, {"mmi"}, "mmi.nope"), frames_t{"501"});
    EXPECT_EQ(call(client, {"echo"}, "mmi.service"), frames_t{"200"});
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(call(client, {std::to_string(i), "b"}), (frames_t{std::to_string(i), "b"}));
    }
}

TEST_P(EchoTest, request_sent_before_any_worker_is_served_once_one_registers)
{
    Client client(csock, endpoint);
    EXPECT_EQ(call(client, {"echo"}, "mmi.service"), frames_t{"404"});
    zmq::multipart_t request = to_multipart({"early", "bird"});
    client.send("echo", request);
    start_worker();
    zmq::multipart_t reply;
    client.recv(reply);
    EXPECT_EQ(to_frames(reply), (frames_t{"early", "bird"}));
}

TEST_P(EchoTest, pipelined_requests_spread_over_two_workers_all_come_back)
{
    start_worker();
    start_worker();
    Client client(csock, endpoint);
    std::multiset<std::string> sent, got;
    for (int i = 0; i < 200; ++i) {
        zmq::multipart_t request = to_multipart({"r" + std::to_string(i)});
        sent.insert("r" + std::to_string(i));
        client.send("echo", request);
    }
    for (int i = 0; i < 200; ++i) {
        zmq::multipart_t reply;
        client.recv(reply);
        ASSERT_EQ(reply.size(), 1u);
        got.insert(reply.peekstr(0));
    }
    EXPECT_EQ(got, sent);
}

INSTANTIATE_TEST_SUITE_P(Families, EchoTest, ::testing::Values(router_family, server_family),
                         family_name);

TEST(EchoInterop, plain_req_socket_speaks_mdp_to_the_broker)
{
    // A REQ socket is how the RFC's own client examples talk: it adds and strips the empty
    // delimiter itself.
    zmq::context_t ctx;
    const std::string endpoint = free_tcp_endpoint();
    Actor broker(ctx, broker_actor, endpoint, ZMQ_ROUTER);
    ASSERT_TRUE(broker.wait_ready());
    Actor worker(ctx, echo_worker, endpoint, ZMQ_DEALER);
    ASSERT_TRUE(worker.wait_ready());

    zmq::socket_t req(ctx, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.connect(endpoint);
    to_multipart({"MDPC01", "echo", "hello", "world"}).send(req);
    ASSERT_TRUE(wait_readable(req, 3000));
    zmq::multipart_t reply(req);
    EXPECT_EQ(to_frames(reply), (frames_t{"MDPC01", "echo", "hello", "world"}));
}

TEST(EchoWorker, wrong_kind_throws_before_the_ready_signal)
{
    zmq::context_t ctx;
    Actor worker(ctx, echo_worker, "tcp://127.0.0.1:1", ZMQ_ROUTER);
    EXPECT_FALSE(worker.wait_ready(std::chrono::milliseconds(300)));
    worker.stop();
    ASSERT_TRUE(worker.error());
    try {
        std::rethrow_exception(worker.error());
    }
    catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "worker must be given DEALER or CLIENT socket");
    }
}
