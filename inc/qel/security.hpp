// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Secure mode: CURVE on every connection a node makes or accepts, and admission by key.
// One Security value configures a whole node (its ports and its discovery agent), and the
// Majordomo and gossip classes take one too; by default they all take the process's,
// read once from the environment:
//   QEL_CURVE_CERT=FILE   a secret certificate (CZMQ zcert; `qel keygen` writes one)
//   QEL_CURVE_ALLOW=DIR   the public certificates of the peers admitted (which files count:
//                         docs/security.md), or "*": any key, encryption without
//                         admission control. Read again every 0.5 s; a key taken out
//                         ends its sessions within 5 s.
// Neither set: plain mode, the default, unchanged on the wire. docs/security.md.
#include "qel/export.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace qel {

namespace core {
struct Curve;
class Admission;
class RefusalWatch;
}

// A plain copyable value; copies share the same keys.
class QEL_API Security {
  public:
    // Plain mode.
    Security() = default;
    // Secure mode with the key pair of the secret certificate cert_file (or of
    // cert_file + "_secret", as CZMQ's zcert_load reads) and the allow list `allow` (a
    // directory, or "*"). Throws std::runtime_error when the certificate cannot be read,
    // holds no secret key, is readable by group or others, or allow is empty or names no
    // directory. Messages name the file, never a key.
    static Security curve(const std::string& cert_file, const std::string& allow);
    // What QEL_CURVE_CERT and QEL_CURVE_ALLOW say now; throws as curve() does, and when
    // only one of them is set.
    static Security from_environment();
    // The process's setting: from_environment() read on the first call and kept (an error
    // is thrown again on each call). "*" is warned about once.
    static Security standard();
    // A fresh key pair of its own that admits any key: for a client that needs only
    // encryption towards a server whose key it knows.
    static Security transient();

    bool secure() const { return static_cast<bool>(m_curve); }
    // Z85 (40 characters); empty in plain mode.
    std::string public_key() const;
    // The allow list: a directory or "*"; empty in plain mode.
    std::string allow() const;

    // For sockets of the caller's (a broker's, say), bound or connected by the caller:
    // in secure mode, makes sock a CURVE server for its binds from now on and has the
    // process's ZAP handler admit by the allow list in ctx while the returned guard lives
    // (keep it past the socket's close, drop it before ctx ends). Plain: does nothing.
    class QEL_API Guard {
      public:
        Guard();
        ~Guard();
        Guard(Guard&&) noexcept;
        Guard& operator=(Guard&&) noexcept;

      private:
        friend class Security;
        std::unique_ptr<core::Admission> m_admission;
    };
    [[nodiscard]] Guard serve(zmq::context_t& ctx, zmq::socket_t& sock) const;
    // For a socket serve() set up: in secure mode, while the returned log lives, each plain
    // peer sock refuses is logged with its address ("[WHO] refused a connection from
    // ADDRESS on ENDPOINT: no CURVE handshake"), a few lines a second, then a count of the
    // rest. Made by the thread that owns sock, before its bind; dropped before sock closes
    // (unlike the guard). Plain: does nothing.
    class QEL_API RefusalLog {
      public:
        RefusalLog();
        ~RefusalLog();
        RefusalLog(RefusalLog&&) noexcept;
        RefusalLog& operator=(RefusalLog&&) noexcept;

      private:
        friend class Security;
        std::unique_ptr<core::RefusalWatch> m_watch;
    };
    [[nodiscard]] RefusalLog log_refusals(zmq::context_t& ctx, zmq::socket_t& sock, const std::string& who) const;
    // In secure mode, makes sock a CURVE client of server_key (Z85) for its connects from
    // now on; throws std::runtime_error naming `what` when the key is missing or bad.
    void client(zmq::socket_t& sock, const std::string& server_key, const std::string& what) const;

    // For the library's sockets.
    const core::Curve* curve_state() const { return m_curve.get(); }

  private:
    std::shared_ptr<const core::Curve> m_curve;
};

// Writes a new key pair as CZMQ certificates: keygen_target(path) (public) and that +
// "_secret" (both keys, mode 0600), each created anew and never through a symlink, and
// returns the public key (Z85). Directories missing above the files are made, mode 0700.
// Throws std::runtime_error naming the file when either exists already (a file or a
// symlink, dangling or not), or naming the file and the system's reason when it cannot be
// written; nothing is left behind then.
QEL_API std::string keygen(const std::string& path);
// The public certificate file keygen(path) writes: path, or for a directory (one that
// exists, or a path ending in '/') the file in it named after this host (gethostname).
QEL_API std::string keygen_target(const std::string& path);
// A server's public key given as 40 Z85 characters or as a public certificate file, in
// Z85. A name whose public file is missing is read from its "_secret" file (its public
// key only). Throws std::runtime_error otherwise, and for a secret certificate given
// itself (the text names the file, never a key).
QEL_API std::string read_server_key(const std::string& key_or_file);
// Handshakes this process's CURVE servers refused since it started: keys not in their
// allow list, and peers that offered no CURVE handshake. Nonzero explains a peer that
// never appeared (its key, or ours on its side, missing from an allow list); the warnings
// logged at each refusal say whose.
struct refusals_t {
    std::uint64_t keys = 0;      // CURVE keys not admitted
    std::uint64_t no_curve = 0;  // plain peers, or handshakes broken off
};
QEL_API refusals_t refused_handshakes();

// The discovery header in which a secure node announces its public key (Z85), as Zyre does.
inline constexpr const char* PUBLIC_KEY_HEADER = "X-PUBLICKEY";

// The first characters of a Z85 key, for display.
QEL_API std::string short_key(const std::string& z85);

}  // namespace qel
