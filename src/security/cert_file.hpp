// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// CZMQ's certificate files (ZPL text, "curve" section with "public-key" and, in the secret
// file, "secret-key"), read and written by us: CZMQ's own reader asserts on duplicates,
// follows symlinks round a directory, reads files of any size and prints damaged lines
// on stdout, none of which may reach a process that faces peers. docs/security.md.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qel::core {

// Bytes a certificate file may hold: CZMQ writes about 300, metadata adds a few lines.
// A larger file is not read at all.
inline constexpr std::size_t CERT_FILE_MAX_BYTES = 64 * 1024;

struct CertText {
    std::string public_z85;  // 40 Z85 characters, or empty
    std::string secret_z85;  // 40 Z85 characters, or empty
    bool has_secret_line = false;  // a "secret-key" line, well formed or not
};

// The keys of a certificate's text; a value that is not 40 valid Z85 characters is left
// empty (and never quoted anywhere).
CertText parse_cert(std::string_view text);

// What reading a certificate file came to.
enum class cert_read_e { ok, missing, not_regular, symlink, too_large, unreadable };
const char* cert_read_name(cert_read_e e);

// Reads a whole file of at most CERT_FILE_MAX_BYTES. dir_fd >= 0: `name` is an entry of
// that directory, opened without following a symlink (O_NOFOLLOW); else `name` is a path
// (symlinks followed: a process's own certificate may be one). mode receives the file's
// permission bits.
cert_read_e read_cert_file(int dir_fd, const std::string& name, std::string& text, unsigned& mode);

// Writes a certificate pair as CZMQ does: path (public) and path + "_secret" (both keys,
// mode 0600), each created anew (O_CREAT|O_EXCL|O_NOFOLLOW: never through an existing
// file or a symlink, dangling or not). Throws std::runtime_error naming the path.
void write_cert_pair(const std::string& path, const std::string& public_z85, const std::string& secret_z85);

// A path a user gave (a certificate, an allow list, keygen's target) as errors show it: a
// run that looks like a pasted key is replaced by a note, so no part of a secret is repeated.
std::string shown_path(const std::string& path);

}  // namespace qel::core
