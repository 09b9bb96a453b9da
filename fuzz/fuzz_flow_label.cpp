// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// libFuzzer entry point for the flow label reader: the input is a message's label, read
// through flow::Label and through the flow context's cached reader, then edited.
// scripts/fuzz.sh builds and runs it with clang; tests/test_flow_label_fuzz.cpp replays
// fuzz/corpus/flow_label through it under gcc.
#include "qel/flow.hpp"

#include <nlohmann/json.hpp>
#include "quiet_logs.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void require(bool ok)
{
    if (!ok) std::abort();
}

// The context's label reader without an engine around it.
struct LabelReader : qel::FlowFSM {
    LabelReader() : FlowFSM(qel::flow::direction_e::inject, 1) {}
    std::string name() const override { return "fuzz"; }
    int accept_credit(int offer) override { return offer; }
};

bool in_range(int v, int hi) { return v >= 0 && v <= hi; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qel::flow;
    const std::string text(reinterpret_cast<const char*>(data), size);
    qel::Message msg("FUZZ");
    msg.set_label(text);
    msgtype_e mt;
    direction_e dir;
    int cred;
    {
        const Label lab(msg);
        mt = lab.msgtype();
        dir = lab.direction();
        cred = lab.credit();
        require(in_range(static_cast<int>(mt), 4) && in_range(static_cast<int>(dir), 2));
        require(lab.str().rfind("<flow mt:", 0) == 0);
    }
    require(msg.label() == text);  // reading never rewrites

    const LabelReader ctx;
    const auto info = ctx.read_label(msg);
    require(info.msgtype == mt && info.direction == dir && info.credit == cred);
    // As the engine asks it: only of a label that reads as DAT.
    const bool canonical = mt == msgtype_e::dat && ctx.label_is_canonical(msg);
    require(ctx.read_label(msg).msgtype == mt);

    // Setting the type keeps the other keys; only a JSON value other than an object or
    // null refuses the edit, with the JSON type error.
    try {
        Label lab(msg);
        lab.msgtype(msgtype_e::dat);
        lab.commit();
    }
    catch (const nlohmann::json::type_error&) {
        require(msg.label() == text);
        return 0;
    }
    const Label after(msg);
    require(after.msgtype() == msgtype_e::dat && after.direction() == dir && after.credit() == cred);
    if (canonical) require(msg.label() == text);
    return 0;
}
