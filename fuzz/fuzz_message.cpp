// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// libFuzzer entry point for Message::decode (the single-frame form) and, through it,
// Message::fromparts (the multipart form). scripts/fuzz.sh builds and runs it with clang;
// tests/test_message_fuzz.cpp replays fuzz/corpus/message through it under gcc.
#include "qel/message.hpp"

#include "quiet_logs.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace {

void require(bool ok)
{
    if (!ok) std::abort();
}

bool same(const qel::Message& a, const qel::Message& b)
{
    if (a.prefix().dumps() != b.prefix().dumps() || a.origin() != b.origin() ||
        a.granule() != b.granule() || a.seqno() != b.seqno() ||
        a.payload().size() != b.payload().size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.payload().size(); ++i)
        if (!(a.payload()[i] == b.payload()[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const zmq::message_t frame(data, size);
    qel::Message before("KEEP", qel::level::MessageLevel::info);
    before.set_label("unchanged");
    before.add(zmq::message_t("x", 1));
    qel::Message msg("KEEP", qel::level::MessageLevel::info);
    msg.set_label("unchanged");
    msg.add(zmq::message_t("x", 1));
    try {
        msg.decode(frame);
    }
    catch (const std::out_of_range&) {
        require(same(msg, before) && msg.remote_id().empty());
        return 0;
    }
    catch (const std::runtime_error&) {
        require(same(msg, before) && msg.remote_id().empty());
        return 0;
    }
    // What decodes encodes to something that decodes to the same message, in both forms.
    qel::Message again;
    again.decode(msg.encode());
    require(same(msg, again));
    qel::Message parts;
    parts.fromparts(msg.toparts());
    require(same(msg, parts) && parts.remote_id().empty());
    // Reading the label fails only as documented: a number too large for a double.
    try {
        (void)msg.label_object();
    }
    catch (const qel::json::out_of_range&) {
    }
    (void)qel::level::name(msg.level());
    return 0;
}
