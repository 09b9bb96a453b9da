// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "qel/security.hpp"

#include "security/cert_file.hpp"
#include "security/curve.hpp"
#include "security/refusals.hpp"
#include "core/env.hpp"
#include "core/refused.hpp"
#include "core/sockopt.hpp"

#include <spdlog/spdlog.h>
#include <zmq.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace qel {

using core::shown_path;

namespace {

// Builds the CURVE identity of a process from certificate files, the environment or a fresh key
// pair, and applies it to sockets. The factories curve, from_environment, standard and transient
// each fill a core::Curve and put it in m_curve; a null m_curve means plain mode, and the socket
// methods and accessors go by that. serve and client set a socket up and belong before its bind or
// connect. The rest makes new key pairs on disk and resolves a server's public key, and the
// buffers that held secret text are wiped along the way.
bool is_file(const std::string& path, struct stat& st)
{
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the certificate at path; throws naming the path (never its content).
core::CertText load_cert(const std::string& path, unsigned& mode)
{
    std::string text;
    // A directory descriptor of -1 makes read_cert_file open the path as given and follow
    // symlinks, unlike the allow list's reading of its entries.
    const core::cert_read_e r = core::read_cert_file(-1, path, text, mode);
    if (r != core::cert_read_e::ok)
        throw std::runtime_error("cannot read CURVE certificate " + shown_path(path) + ": " +
                                 core::cert_read_name(r));
    core::CertText cert = core::parse_cert(text);
    // The raw text may hold the secret key. The parsed copy in cert still does, so each caller
    // wipes cert.secret_z85 itself.
    explicit_bzero(text.data(), text.size());
    return cert;
}

void warn_any_once()
{
    static std::atomic<bool> warned{false};
    // exchange returns the previous value, so when several threads arrive together just one of
    // them sees false and logs.
    if (!warned.exchange(true))
        spdlog::warn("[security] allow list \"*\": any CURVE key is admitted (encryption without "
                     "admission control)");
}

}  // namespace

Security Security::curve(const std::string& cert_file, const std::string& allow)
{
    if (allow.empty())
        throw std::runtime_error("secure mode needs an allow list: a directory of public "
                                 "certificates, or \"*\"");
    struct stat st {};
    // "*" is tested first, so it is not looked up as a path. A directory is checked here, before
    // the certificate is opened, to give a plain error about the argument that is wrong.
    if (allow != "*" && (::stat(allow.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
        throw std::runtime_error("allow list " + shown_path(allow) + " is not a directory");
    // As CZMQ's zcert_load: FILE_secret when there is one, else FILE.
    const std::string secret_file = cert_file + "_secret";
    std::string read;
    // For cert_file "node" this tries "node_secret", then "node". `read` remembers which one was
    // taken, for the errors below and for c->cert_file.
    if (is_file(secret_file, st))
        read = secret_file;
    else if (is_file(cert_file, st))
        read = cert_file;
    else
        throw std::runtime_error("no CURVE certificate at " + shown_path(cert_file));
    unsigned mode = 0;
    core::CertText cert = load_cert(read, mode);
    auto c = std::make_shared<core::Curve>();
    const auto pub = core::curve_key_of(cert.public_z85);
    const auto sec = core::curve_key_of(cert.secret_z85);
    // Wiped before the checks that can throw, so the text of the secret does not outlive a refused
    // certificate. The decoded key in `sec` is what the code below goes on with.
    explicit_bzero(cert.secret_z85.data(), cert.secret_z85.size());
    // has_secret_line tells a line whose value did not decode from a file without such a line, so
    // that giving the public file by mistake gets its own message.
    if (!sec)
        throw std::runtime_error("CURVE certificate " + shown_path(read) +
                                 (cert.has_secret_line ? " has a damaged secret-key line" : " holds no secret key"));
    if (!pub) throw std::runtime_error("CURVE certificate " + shown_path(read) + " holds no valid public-key");
    c->public_key = *pub;
    c->secret_key = *sec;
    // Any permission bit for group or others refuses the file: 0640 & 077 is 040, so it throws,
    // while 0600 & 077 is 0. The mode comes from the descriptor load_cert read, not from a second
    // look at the path.
    if ((mode & (S_IRWXG | S_IRWXO)) != 0)
        throw std::runtime_error("secret certificate " + shown_path(read) + " is readable by group or others (mode 0" +
                                 fmt::format("{:o}", mode & 0777) + "); chmod 600 " + shown_path(read));
    // The pair must belong together, or every peer would refuse us for reasons unseen.
    char derived[41] = {};
    char secret_z85[41] = {};
    // zmq_curve_public takes Z85 text, and the text from the file is wiped by now, so the key is
    // encoded again. 32 bytes make 40 characters (5 for every 4 bytes), plus the terminator: hence
    // 41.
    zmq_z85_encode(secret_z85, c->secret_key.data(), 32);
    const int rc = zmq_curve_public(derived, secret_z85);
    explicit_bzero(secret_z85, sizeof secret_z85);
    c->public_z85 = core::z85_of(c->public_key);
    if (rc != 0 || c->public_z85 != derived)
        throw std::runtime_error("CURVE certificate " + shown_path(read) +
                                 ": its public key does not belong to its secret key");
    // Left until the key pair has passed its checks, because for a directory the AllowList
    // constructor reads it and starts a reloading thread. A bad certificate thus fails without
    // starting one.
    c->allow = std::make_shared<core::AllowList>(allow);
    c->cert_file = read;
    Security s;
    s.m_curve = std::move(c);
    return s;
}

Security Security::from_environment()
{
    const std::string cert = core::env_text("QEL_CURVE_CERT");
    const std::string allow = core::env_text("QEL_CURVE_ALLOW");
    // Neither variable set means plain mode. One without the other is an error, so a half-finished
    // setup does not quietly run unencrypted.
    if (cert.empty() && allow.empty()) return Security{};
    if (allow.empty())
        throw std::runtime_error("QEL_CURVE_CERT is set but QEL_CURVE_ALLOW is not: set QEL_CURVE_ALLOW "
                                 "to a directory of allowed public certificates, or to \"*\"");
    if (cert.empty())
        throw std::runtime_error("QEL_CURVE_ALLOW is set but QEL_CURVE_CERT is not: set QEL_CURVE_CERT "
                                 "to this process's secret certificate");
    return curve(cert, allow);
}

Security Security::standard()
{
    static std::once_flag once;
    static Security value;
    static std::string error;
    // The exception is caught inside the lambda on purpose: if it left call_once, the flag would
    // stay unset and the next call would read the environment again. Kept as text, the first
    // failure is thrown anew by each later call.
    std::call_once(once, [] {
        try {
            value = from_environment();
            if (value.secure()) {
                if (value.m_curve->allow->any()) warn_any_once();
                spdlog::debug("[security] secure mode, key {}", short_key(value.public_key()));
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    if (!error.empty()) throw std::runtime_error(error);
    // Returns a copy that shares the same Curve, and with it one allow list and its one reloading
    // thread, with the other callers.
    return value;
}

Security Security::transient()
{
    // A key pair that lives in memory and differs on each call. With the "*" list it admits any
    // client key, and the list starts no thread.
    auto c = std::make_shared<core::Curve>();
    char pub[41] = {};
    char sec[41] = {};
    if (zmq_curve_keypair(pub, sec) != 0) throw std::runtime_error("cannot make a CURVE key pair");
    // The view stops at 40 characters because the terminator in pub[40] is not part of the key.
    const auto p = core::curve_key_of(std::string_view(pub, 40));
    const auto s = core::curve_key_of(std::string_view(sec, 40));
    // Wiped before the check below, so the failing path leaves no secret text in the array either.
    explicit_bzero(sec, sizeof sec);
    if (!p || !s) throw std::runtime_error("cannot make a CURVE key pair");
    c->public_key = *p;
    c->secret_key = *s;
    c->public_z85 = pub;
    c->allow = std::make_shared<core::AllowList>("*");
    Security out;
    out.m_curve = std::move(c);
    return out;
}

// Defaulted here, where core::Admission is a complete type, as deleting the one a Guard owns
// requires. RefusalLog below does the same for core::RefusalWatch.
Security::Guard::Guard() = default;
Security::Guard::~Guard() = default;
Security::Guard::Guard(Guard&&) noexcept = default;
Security::Guard& Security::Guard::operator=(Guard&&) noexcept = default;

Security::RefusalLog::RefusalLog() = default;
Security::RefusalLog::~RefusalLog() = default;
Security::RefusalLog::RefusalLog(RefusalLog&&) noexcept = default;
Security::RefusalLog& Security::RefusalLog::operator=(RefusalLog&&) noexcept = default;

Security::RefusalLog Security::log_refusals(zmq::context_t& ctx, zmq::socket_t& sock, const std::string& who) const
{
    RefusalLog log;
    // In plain mode the log returned is empty and the socket gets no watch.
    if (m_curve) log.m_watch = std::make_unique<core::RefusalWatch>(ctx, sock, m_curve.get(), who);
    return log;
}

Security::Guard Security::serve(zmq::context_t& ctx, zmq::socket_t& sock) const
{
    Guard g;
    if (!m_curve) return g;
    // Admission is set up before the socket options, and the Guard owns it: the caller has to keep
    // the Guard for as long as the socket is to admit peers. In plain mode the early return leaves
    // the socket untouched.
    g.m_admission = std::make_unique<core::Admission>(ctx, m_curve->allow);
    core::apply(sock, core::profile::peer_facing_keys, m_curve.get());
    core::before_bind(sock, core::profile::peer_facing_keys, m_curve.get());
    return g;
}

void Security::client(zmq::socket_t& sock, const std::string& server_key, const std::string& what) const
{
    // Unlike serve, this does not return early in plain mode: both calls then get a null curve
    // pointer, and before_connect still gets server_key and what.
    core::apply(sock, core::profile::peer_facing_keys, m_curve.get());
    core::before_connect(sock, core::profile::peer_facing_keys, m_curve.get(), server_key, what);
}

std::string Security::public_key() const
{
    return m_curve ? m_curve->public_z85 : std::string{};
}

std::string Security::allow() const
{
    return m_curve ? m_curve->allow->where() : std::string{};
}

namespace {

// Makes the missing directories above file, each 0700: a key directory holds a secret
// certificate and is nobody else's business. Throws naming the directory and the reason.
void make_parents(const std::string& file)
{
    const auto slash = file.find_last_of('/');
    // No slash means the current directory, and a slash at index 0 means the root; neither has to
    // be made.
    if (slash == std::string::npos || slash == 0) return;
    const std::string dir = file.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            throw std::runtime_error("cannot write " + shown_path(file) + ": " + shown_path(dir) + " is not a directory");
        return;
    }
    // Outermost first: for "a/b/key" dir is "a/b", so this call makes "a" before the mkdir below
    // makes "a/b". The recursion ends at the first directory that exists, or at a path with no
    // parent left.
    make_parents(dir);
    // EEXIST is accepted because another process may make the same directory between the stat
    // above and this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make the directory " + shown_path(dir) + ": " + std::strerror(errno));
}

}  // namespace

std::string keygen_target(const std::string& path)
{
    struct stat st {};
    // A trailing slash counts as a directory even when nothing is there yet; make_parents creates
    // it later. An empty path is no directory, since stat fails on it, so path.back() below is not
    // reached with one.
    const bool directory = (!path.empty() && path.back() == '/') || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (!directory) return path;
    char host[256] = {};
    // The last byte of host is kept out of the call and stays zero, so a name cut short is still
    // terminated.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
    // On a host called "alpha", "keys/" gives "keys/alpha", and so does "keys" when it is an
    // existing directory.
    return path + (path.back() == '/' ? "" : "/") + host;
}

std::string keygen(const std::string& path)
{
    const std::string target = keygen_target(path);
    struct stat st {};
    const std::string secret_file = target + "_secret";
    // lstat: a symlink there, dangling or not, is a file that exists (never written through).
    if (::lstat(target.c_str(), &st) == 0 || ::lstat(secret_file.c_str(), &st) == 0)
        throw std::runtime_error(shown_path(target) + " or " + shown_path(secret_file) +
                                 " exists already; not overwriting (choose another name, or remove both to replace the pair)");
    // Comes after the existence check, so a refused call leaves no new directories behind.
    make_parents(target);
    char pub[41] = {};
    char sec[41] = {};
    if (zmq_curve_keypair(pub, sec) != 0) throw std::runtime_error("cannot make a CURVE key pair");
    std::string secret(sec, 40);
    explicit_bzero(sec, sizeof sec);
    try {
        // Each file made anew, never through a symlink (docs/security.md).
        core::write_cert_pair(target, std::string(pub, 40), secret);
    } catch (...) {
        // The secret has to be wiped on this path as well: unwinding would free the string's
        // memory without clearing it.
        explicit_bzero(secret.data(), secret.size());
        throw;
    }
    explicit_bzero(secret.data(), secret.size());
    return std::string(pub, 40);
}

std::string read_server_key(const std::string& key_or_file)
{
    struct stat st {};
    const bool file = is_file(key_or_file, st);
    if (!file && !is_file(key_or_file + "_secret", st)) {
        // Reached when neither file exists, so a file whose name happens to be a valid key is read
        // as a file.
        if (key_or_file.size() == 40 && core::curve_key_of(key_or_file)) return key_or_file;
        throw std::runtime_error("server key " + shown_path(key_or_file) +
                                 " is neither 40 Z85 characters nor a certificate file");
    }
    // A public certificate is read by itself (zcert_load would prefer a _secret beside it).
    unsigned mode = 0;
    // With just "srv_secret" on disk, "srv" loads that file for its public key, and secret_given
    // stays false because the caller did not name the secret file itself.
    core::CertText cert = load_cert(file ? key_or_file : key_or_file + "_secret", mode);
    const bool secret_given = file && cert.has_secret_line;
    explicit_bzero(cert.secret_z85.data(), cert.secret_z85.size());
    // A secret file named as a server's key is a mistake that would spread it: refused.
    if (secret_given)
        throw std::runtime_error(shown_path(key_or_file) + " is a secret certificate: give the server's public "
                                 "certificate (the file without _secret) or its public key (40 Z85 characters)");
    // An invalid public-key value also ends here, because parse_cert leaves the field empty for
    // it.
    if (cert.public_z85.empty())
        throw std::runtime_error("certificate " + shown_path(key_or_file) + " holds no public key");
    return cert.public_z85;
}

refusals_t refused_handshakes()
{
    // The process's refusal counters (core/refused): keys the ZAP handler turned away, and
    // peers without a CURVE handshake or with a broken one.
    using core::handshake_refused_e;
    return {core::refused_count(handshake_refused_e::not_allowed),
            core::refused_count(handshake_refused_e::no_curve) + core::refused_count(handshake_refused_e::broken)};
}

std::string short_key(const std::string& z85)
{
    return core::short_key(z85);
}

}  // namespace qel
