// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// libFuzzer entry point for the Majordomo frame checks (broker, worker and client input).
// The input is cut into frames: a length byte, then that many bytes (fewer at the end).
// After each verdict the fuzzer takes the frames the caller takes for that verdict, so a
// check that lets a short message through shows up as a read past the frame list.
// scripts/fuzz.sh builds and runs it with clang; tests/test_domo_codec_fuzz.cpp replays
// fuzz/corpus/domo through it under gcc.
#include "core/peer_log.hpp"
#include "domo/codec.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace qel::domo::codec;

void require(bool ok)
{
    if (!ok) std::abort();
}

// Pops the front frame; aborts instead of popping what is not there.
zmq::message_t take(zmq::multipart_t& mmsg)
{
    require(!mmsg.empty());
    return mmsg.pop();
}

zmq::multipart_t split_frames(const std::uint8_t* data, std::size_t size)
{
    zmq::multipart_t mmsg;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t len = data[at++];
        const std::size_t n = len < size - at ? len : size - at;
        mmsg.addmem(data + at, n);
        at += n;
    }
    return mmsg;
}

void broker_takes(zmq::multipart_t mmsg)
{
    const BrokerVerdict v = check_broker_input(mmsg);
    require(v.why != nullptr);
    require((v.kind == broker_msg_e::short_msg) == (*v.why != '\0'));
    switch (v.kind) {
    case broker_msg_e::client_request: {
        take(mmsg);
        const std::string service = take(mmsg).to_string();
        if (service == "mmi.service") take(mmsg);
        else if (service.compare(0, 4, "mmi.") != 0) require(!mmsg.empty());
        break;
    }
    case broker_msg_e::ready:
        take(mmsg);
        take(mmsg);
        take(mmsg);
        break;
    case broker_msg_e::reply:
        take(mmsg);
        take(mmsg);
        take(mmsg);
        require(take(mmsg).size() == 0);
        break;
    case broker_msg_e::heartbeat:
    case broker_msg_e::disconnect:
    case broker_msg_e::unknown_command:
        take(mmsg);
        take(mmsg);
        break;
    case broker_msg_e::invalid:
    case broker_msg_e::short_msg:
        break;
    }
}

void worker_takes(zmq::multipart_t mmsg)
{
    const WorkerVerdict v = check_worker_input(mmsg);
    require(v.why != nullptr);
    require((v.kind == worker_msg_e::malformed) == (*v.why != '\0'));
    switch (v.kind) {
    case worker_msg_e::request:
        take(mmsg);
        take(mmsg);
        take(mmsg);
        require(take(mmsg).size() == 0);
        require(!mmsg.empty());  // a request has a body
        break;
    case worker_msg_e::unknown_command:
        require(mmsg.size() >= 2);
        (void)fmt::format("{}", qel::core::peer_bytes{mmsg[1].to_string()});
        break;
    case worker_msg_e::heartbeat:
    case worker_msg_e::disconnect:
    case worker_msg_e::malformed:
        break;
    }
}

void client_takes(zmq::multipart_t mmsg)
{
    if (client_reply_fault(mmsg) != nullptr) return;
    take(mmsg);
    take(mmsg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const zmq::multipart_t mmsg = split_frames(data, size);
    broker_takes(mmsg.clone());
    worker_takes(mmsg.clone());
    client_takes(mmsg.clone());
    for (const auto& frame : mmsg) {
        const std::string bytes = frame.to_string();
        const std::string shown = fmt::format("{}", qel::core::peer_bytes{bytes});
        require(shown.size() <= 2 * qel::core::peer_bytes_limit + 32);
    }
    return 0;
}
