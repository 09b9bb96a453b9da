// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// The keys a CURVE server admits: any ("*"), or those of the public certificates in one
// directory. The directory is read by a thread of the list's own, at start and then
// whenever it may have changed (checked every ALLOW_RELOAD_MS), and each reading is
// swapped in whole: a handshake only looks a key up in a hash set, whatever the size of
// the list or the state of the directory. Which files count is one rule (docs/security.md):
//   a regular file directly in the directory (a symlink is not followed, a subdirectory
//   is not entered), whose name does not start with '.', does not end in "_secret",
//   and has no suffix, or the suffix ".pub" or ".cert"; of at most CERT_FILE_MAX_BYTES,
//   holding a valid "public-key" and no "secret-key" line.
// Anything else in the directory, and a key a second file repeats, is skipped: logged
// once per file (rate-limited), counted in skipped().
#include "core/keys.hpp"
#include "core/peer_log.hpp"

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace qel::core {

// How often the directory is looked at for changes.
inline constexpr int ALLOW_RELOAD_MS = 500;

class AllowList {
  public:
    // "*" or a directory. A directory is read once before this returns.
    explicit AllowList(std::string where);
    ~AllowList();
    AllowList(const AllowList&) = delete;
    AllowList& operator=(const AllowList&) = delete;

    bool any() const { return m_where == "*"; }
    // "*" or the directory, as given.
    const std::string& where() const { return m_where; }
    // A process-unique number, carried in the metadata of every connection this list
    // admitted, so any receiver can ask about the key later (still_admitted).
    std::uint64_t id() const { return m_id; }
    // Thread-safe, wait-free but for one atomic load: z85 is 40 characters.
    bool admits(const std::string& z85) const;
    // Keys admitted now, files skipped in the last reading (odd, duplicate, unreadable).
    std::size_t size() const;
    std::size_t skipped() const { return m_skipped.load(std::memory_order_relaxed); }
    // Counts readings of the directory that changed the set of keys.
    std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }
    // Reads the directory now (the thread does this by itself; tests wait less).
    void reload();

  private:
    using keys_t = std::unordered_set<std::string>;
    struct Seen {  // a file as last read: its identity and what it gave
        std::uint64_t ino = 0, size = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        std::string key;     // empty: skipped
        std::string reason;  // why it was skipped
    };
    void run();
    void read_directory();

    const std::string m_where;
    const std::uint64_t m_id;
    std::shared_ptr<const keys_t> m_keys;  // swapped whole (std::atomic_load / store)
    std::atomic<std::size_t> m_skipped{0};
    std::atomic<std::uint64_t> m_generation{0};
    std::mutex m_read_mutex;              // one reading at a time
    std::map<std::string, Seen> m_seen;   // under m_read_mutex
    bool m_dir_reported = false;          // under m_read_mutex
    // Lines about skipped files: each file once, and at most a screenful a second.
    LogLimiter m_log{20, time_unit_t{1000}};
    std::mutex m_stop_mutex;
    std::condition_variable m_stop_cv;
    bool m_stop = false;
    std::thread m_thread;
};

// Counts, over the whole process, readings of any allow list that took a key away:
// receivers compare it with the value they saw last to know when to look again at the
// keys of the sessions they hold.
std::uint64_t revocations();

// Whether the list that admitted this key still does; true for an empty key, and for a
// list that is gone (its owner ended, and with it every socket it served). The lists are
// known by the process's ZAP handler (zap.cpp), which admitted the connection.
bool still_admitted(const PeerKey& pk);

// A receiver's check of each message: remembers its last answer until a revocation.
class KeyCheck {
  public:
    // False for a message from a connection whose key has been taken out of the allow
    // list since it was admitted.
    bool admitted(const zmq::message_t& msg);
    // The same for a key already read from a message.
    bool admitted(const PeerKey& pk);

  private:
    PeerKey m_last;
    std::uint64_t m_seen = ~std::uint64_t{0};
    bool m_ok = true;
};

}  // namespace qel::core
