// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// CURVE admission: the allow list and the ZAP handler's registrations. The public face is
// qel::Security (inc/qel/security.hpp); this, with core/keys.hpp's key pair, is what it holds.
#include "core/keys.hpp"
#include "security/allow_list.hpp"

#include <zmq.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qel::core {

// While one lives, the process's ZAP handler answers for the context it was made for,
// by the allow list it was given. Made before a CURVE server binds in that context, and
// ended before the context is (the handler's socket lives in it).
class Admission {
  public:
    Admission() = default;
    Admission(zmq::context_t& ctx, std::shared_ptr<AllowList> allow);
    ~Admission();
    Admission(Admission&& other) noexcept : m_id(other.m_id) { other.m_id = 0; }
    Admission& operator=(Admission&& other) noexcept;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

  private:
    std::uint64_t m_id = 0;
};

// An admission for ctx when curve is set; none otherwise.
inline Admission admit(zmq::context_t& ctx, const Curve* curve)
{
    return curve ? Admission(ctx, curve->allow) : Admission();
}

}  // namespace qel::core
