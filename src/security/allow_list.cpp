// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "security/allow_list.hpp"
#include "core/thread_name.hpp"

#include "security/cert_file.hpp"
#include "core/peer_log.hpp"

#include <spdlog/spdlog.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace qel::core {

namespace {

std::atomic<std::uint64_t> g_revocations{0};
std::atomic<std::uint64_t> g_next_id{0};

bool ends_with(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The naming half of the rule (the header says it whole); empty when the name counts.
const char* name_refused(const std::string& name)
{
    if (name.empty() || name[0] == '.') return "hidden";
    if (ends_with(name, "_secret")) return "a secret certificate's name";
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot, std::string::npos, ".pub") != 0 &&
        name.compare(dot, std::string::npos, ".cert") != 0)
        return "a suffix other than .pub or .cert";
    return nullptr;
}

class Dir {
  public:
    explicit Dir(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
          m_dir(m_fd >= 0 ? ::fdopendir(m_fd) : nullptr)
    {
        if (m_fd >= 0 && !m_dir) ::close(m_fd);
    }
    ~Dir()
    {
        if (m_dir) ::closedir(m_dir);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return m_dir; }
    int fd() const { return m_fd; }

  private:
    int m_fd;
    DIR* m_dir;
};

}  // namespace

AllowList::AllowList(std::string where)
    : m_where(std::move(where)), m_id(g_next_id.fetch_add(1) + 1),
      m_keys(std::make_shared<const keys_t>())
{
    if (any()) return;
    read_directory();
    m_thread = std::thread([this] {
        name_this_thread("qel-allow-list");
        run();
    });
}

AllowList::~AllowList()
{
    {
        const std::lock_guard<std::mutex> lock(m_stop_mutex);
        m_stop = true;
    }
    m_stop_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool AllowList::admits(const std::string& z85) const
{
    if (any()) return true;
    const auto keys = std::atomic_load(&m_keys);
    return keys->count(z85) != 0;
}

std::size_t AllowList::size() const
{
    return std::atomic_load(&m_keys)->size();
}

void AllowList::reload()
{
    if (!any()) read_directory();
}

void AllowList::run()
{
    std::unique_lock<std::mutex> lock(m_stop_mutex);
    while (!m_stop) {
        m_stop_cv.wait_for(lock, std::chrono::milliseconds(ALLOW_RELOAD_MS), [this] { return m_stop; });
        if (m_stop) break;
        lock.unlock();
        read_directory();
        lock.lock();
    }
}

// One reading: every entry is looked at by fstatat without following it; a file whose
// inode, size and times are those of the last reading keeps what it gave then, so a
// reading of an unchanged directory of 10,000 files opens none of them.
void AllowList::read_directory()
{
    const std::lock_guard<std::mutex> lock(m_read_mutex);
    const Dir dir(m_where);
    if (!dir.get()) {
        // Kept as it was: a directory renamed or unreadable for a moment must not lock
        // every peer out, nor let anyone in. Said once until it is back.
        if (!m_dir_reported)
            spdlog::warn("[security] cannot read the allow list {}: {}; keeping the {} keys read before",
                         m_where, std::strerror(errno), size());
        m_dir_reported = true;
        return;
    }
    if (m_dir_reported) spdlog::info("[security] allow list {} readable again", m_where);
    m_dir_reported = false;
    std::map<std::string, Seen> seen;
    auto keys = std::make_shared<keys_t>();
    std::size_t skipped = 0;
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    for (const std::string& name : names) {
        Seen s;
        struct stat st {};
        if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        s.ino = st.st_ino;
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        const auto old = m_seen.find(name);
        if (old != m_seen.end() && old->second.ino == s.ino && old->second.size == s.size &&
            old->second.mtime_ns == s.mtime_ns && old->second.ctime_ns == s.ctime_ns) {
            s.key = old->second.key;
            s.reason = old->second.reason;
        } else if (const char* why = name_refused(name)) {
            s.reason = why;
        } else if (S_ISLNK(st.st_mode)) {
            s.reason = cert_read_name(cert_read_e::symlink);
        } else if (S_ISDIR(st.st_mode)) {
            s.reason = "a directory (not entered)";
        } else if (!S_ISREG(st.st_mode)) {
            s.reason = cert_read_name(cert_read_e::not_regular);
        } else if (static_cast<std::size_t>(st.st_size) > CERT_FILE_MAX_BYTES) {
            s.reason = cert_read_name(cert_read_e::too_large);
        } else {
            std::string text;
            unsigned mode = 0;
            const cert_read_e r = read_cert_file(dir.fd(), name, text, mode);
            if (r != cert_read_e::ok) {
                s.reason = cert_read_name(r);
            } else {
                const CertText cert = parse_cert(text);
                explicit_bzero(text.data(), text.size());
                if (cert.has_secret_line)
                    s.reason = "holds a secret key (give peers the public file only)";
                else if (cert.public_z85.empty())
                    s.reason = "no valid public-key";
                else
                    s.key = cert.public_z85;
            }
        }
        seen.emplace(name, std::move(s));
    }
    // Duplicates: the first name in order keeps the key, so the choice does not depend on
    // the order the directory lists its entries in.
    for (auto& [name, s] : seen) {
        if (!s.key.empty() && !keys->insert(s.key).second) {
            s.reason = "repeats a key another file holds";
            s.key.clear();
            s.ino = 0;  // looked at again next time: the other file may go
        }
        if (s.key.empty()) {
            ++skipped;
            const auto old = m_seen.find(name);
            const bool said = old != m_seen.end() && old->second.key.empty() && old->second.reason == s.reason;
            if (!said)
                m_log.log(spdlog::level::warn, "[security] allow list {}: skipped {}: {}", m_where, peer_text{name},
                          s.reason);
        }
    }
    const auto before = std::atomic_load(&m_keys);
    bool removed = false;
    for (const auto& k : *before) {
        if (keys->count(k) == 0) {
            removed = true;
            break;
        }
    }
    const bool changed = removed || keys->size() != before->size();
    m_seen = std::move(seen);
    m_skipped.store(skipped, std::memory_order_relaxed);
    if (!changed) return;
    spdlog::debug("[security] allow list {}: {} keys, {} files skipped", m_where, keys->size(), skipped);
    std::atomic_store(&m_keys, std::shared_ptr<const keys_t>(std::move(keys)));
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    if (removed) g_revocations.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t revocations()
{
    return g_revocations.load(std::memory_order_acquire);
}

bool KeyCheck::admitted(const zmq::message_t& msg)
{
    auto* raw = const_cast<zmq_msg_t*>(msg.handle());
    const char* user = zmq_msg_gets(raw, "User-Id");
    if (!user || user[0] == '\0') return true;
    const std::uint64_t now = revocations();
    // The common case, the same connection's key as last time and no revocation since,
    // costs the metadata lookup and one comparison.
    if (now == m_seen && m_last.key == user) return m_ok;
    PeerKey pk = peer_key(msg);
    if (pk.empty()) return true;
    m_ok = still_admitted(pk);
    m_last = std::move(pk);
    m_seen = now;
    return m_ok;
}

}  // namespace qel::core

namespace qel::core {

bool KeyCheck::admitted(const PeerKey& pk)
{
    if (pk.empty()) return true;
    const std::uint64_t now = revocations();
    if (now == m_seen && pk == m_last) return m_ok;
    m_ok = still_admitted(pk);
    m_last = pk;
    m_seen = now;
    return m_ok;
}

}  // namespace qel::core
