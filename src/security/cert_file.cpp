// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "security/cert_file.hpp"

#include <zmq.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace qel::core {

namespace {

// Reads, parses and writes CURVE certificate files, and hides likely keys in error text.
// parse_cert cuts text into lines and passes each value through trim, zpl_value and valid_key, so
// a key it returns is either valid or empty. read_cert_file does the bounded reading and reports
// failures as cert_read_e values, while write_cert_pair builds both texts with cert_text and has
// create_file write them, throwing on failure. The text cert_text makes must stay readable by
// parse_cert.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A ZPL value: "quoted", 'quoted' or bare up to a comment or blank.
std::string_view zpl_value(std::string_view v)
{
    v = trim(v);
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        const char q = v.front();
        // The closing quote must match the opening one, and blanks or '#' inside are kept: "a #b"
        // in quotes gives a #b. A quote left open gives an empty value, which valid_key then
        // rejects.
        const auto end = v.find(q, 1);
        return end == std::string_view::npos ? std::string_view{} : v.substr(1, end - 1);
    }
    // A bare value ends at the first blank or '#': abc # note gives abc.
    const auto end = v.find_first_of(" \t#");
    return end == std::string_view::npos ? v : v.substr(0, end);
}

// 40 characters that decode as Z85, or empty.
std::string valid_key(std::string_view v)
{
    // The length is checked before decoding because raw has room for exactly the 32 bytes that 40
    // characters give; longer text would write past it.
    if (v.size() != 40) return {};
    // A string_view need not end in a zero byte, and zmq_z85_decode takes a C string, hence the
    // copy.
    const std::string text(v);
    std::uint8_t raw[32];
    return zmq_z85_decode(raw, text.c_str()) ? text : std::string{};
}

// Owns one descriptor and closes it on every way out of a scope, early returns and exceptions
// included. A negative value, from a failed open, is held but not closed.
class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same number twice, and by the second time it could belong to another
    // file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

  private:
    int m_fd;
};

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take less than it was offered: if 100 of 300 bytes go out, the next round
        // offers the 200 from offset 100. A result of 0 counts as failure, so the loop cannot spin
        // without progress.
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string cert_text(const char* kind, const std::string& public_z85, const std::string* secret_z85)
{
    char when[32] = {};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string t;
    t += "#   ****  Generated on " + std::string(when) + " by qel  ****\n";
    t += std::string("#   ZeroMQ CURVE ") + kind + " Certificate\n";
    t += secret_z85 ? "#   DO NOT PROVIDE THIS FILE TO OTHER USERS nor change its permissions.\n"
                    : "#   Exchange securely, or use a secure mechanism to verify the contents\n"
                      "#   of this file after exchange. Store public certificates in your home\n"
                      "#   directory, in the .curve subdirectory.\n";
    t += "\nmetadata\ncurve\n";
    // The leading blanks matter: parse_cert takes an unindented line as a section name and would
    // drop the key.
    t += "    public-key = \"" + public_z85 + "\"\n";
    // The secret file carries both keys, which lets Security::curve take the whole pair from that
    // one file.
    if (secret_z85) t += "    secret-key = \"" + *secret_z85 + "\"\n";
    return t;
}

// Creates path anew with mode and writes text; throws naming path (an existing one) or
// `pair`, the two files keygen writes, and the system's reason.
void create_file(const std::string& path, mode_t mode, const std::string& text, const std::string& pair)
{
    // O_CREAT with O_EXCL fails on a name that exists, a symlink included, so existing content is
    // neither truncated nor written through a link.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        if (err == EEXIST)
            throw std::runtime_error(shown_path(path) + " exists already (a file or a symlink); not overwriting");
        throw std::runtime_error("cannot write " + pair + ": " + std::strerror(err));
    }
    // The mode asked for, whatever the umask.
    if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
        // Saved before the unlink that removes the partial file, as that call can overwrite errno
        // with its own result.
        const int err = errno;
        ::unlink(path.c_str());
        throw std::runtime_error("cannot write " + pair + ": " + std::strerror(err));
    }
}

}  // namespace

CertText parse_cert(std::string_view text)
{
    CertText out;
    bool in_curve = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        // On a last line without a newline nl is npos: substr then takes the rest, and the next
        // statement empties text, which ends the loop.
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Taken before trim, which would remove the very blanks that mark a line as belonging to a
        // section.
        const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        const std::string_view name = trim(line.substr(0, eq));
        if (!indented) {
            // Each unindented line sets this anew, so a "metadata" line after "curve" closes the
            // section and keys below it are ignored.
            in_curve = name == "curve";
            continue;
        }
        if (!in_curve || eq == std::string_view::npos) continue;
        const std::string_view value = zpl_value(line.substr(eq + 1));
        if (name == "public-key") {
            // A later public-key line replaces an earlier one, even with an empty result when its
            // value is invalid.
            out.public_z85 = valid_key(value);
        } else if (name == "secret-key") {
            // Set whether or not the value decodes: the allow list refuses a file with a damaged
            // secret line too, and Security::curve words its error by it.
            out.has_secret_line = true;
            out.secret_z85 = valid_key(value);
        }
    }
    return out;
}

const char* cert_read_name(cert_read_e e)
{
    switch (e) {
    case cert_read_e::ok: return "ok";
    case cert_read_e::missing: return "no such file";
    case cert_read_e::not_regular: return "not a regular file";
    case cert_read_e::symlink: return "a symlink (not followed)";
    case cert_read_e::too_large: return "larger than a certificate can be";
    case cert_read_e::unreadable: return "cannot be read";
    }
    return "?";
}

cert_read_e read_cert_file(int dir_fd, const std::string& name, std::string& text, unsigned& mode)
{
    text.clear();
    // O_NONBLOCK: a FIFO put in the directory must not hang the reader in open().
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (dir_fd >= 0 ? O_NOFOLLOW : 0);
    // With a directory descriptor the name is resolved against that open directory and a final
    // symlink is refused; without one the path is opened as usual.
    Fd fd(dir_fd >= 0 ? ::openat(dir_fd, name.c_str(), flags) : ::open(name.c_str(), flags));
    if (fd.get() < 0) {
        if (errno == ELOOP) return cert_read_e::symlink;
        if (errno == ENOENT || errno == ENOTDIR) return cert_read_e::missing;
        return cert_read_e::unreadable;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so type, mode and size belong to the file that is
    // read even if the name is replaced meanwhile. `mode` is set just after the type check;
    // earlier returns leave the caller's value alone.
    if (::fstat(fd.get(), &st) != 0) return cert_read_e::unreadable;
    if (!S_ISREG(st.st_mode)) return cert_read_e::not_regular;
    mode = static_cast<unsigned>(st.st_mode & 07777);
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > CERT_FILE_MAX_BYTES) return cert_read_e::too_large;
    // Read one byte past the bound, in case the file grew since fstat.
    text.resize(CERT_FILE_MAX_BYTES + 1);
    std::size_t have = 0;
    while (have < text.size()) {
        const auto n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            return cert_read_e::unreadable;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // Cuts off the zero bytes the resize above put after the data, which would otherwise reach the
    // parser.
    text.resize(have);
    // The spare byte was filled, so the file outgrew the limit after fstat. It is refused whole,
    // not parsed cut short.
    if (have > CERT_FILE_MAX_BYTES) {
        text.clear();
        return cert_read_e::too_large;
    }
    return cert_read_e::ok;
}

void write_cert_pair(const std::string& path, const std::string& public_z85, const std::string& secret_z85)
{
    const std::string secret_file = path + "_secret";
    const std::string pair = shown_path(path) + " and " + shown_path(secret_file);
    create_file(path, 0644, cert_text("Public", public_z85, nullptr), pair);
    try {
        // If this fails, create_file has removed what it made itself, and the handler removes the
        // public file written before it, so no half pair is left to block the next keygen.
        create_file(secret_file, 0600, cert_text("Secret", public_z85, &secret_z85), pair);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

// A certificate path as errors show it. A long run of Z85 characters where a file was
// expected is most likely a key pasted in place of its file, perhaps the secret one (or
// most of it): no part of it is repeated. A run of a path's characters is one too when
// it has no slash, or holds a character paths seldom have.
std::string shown_path(const std::string& path)
{
    static const std::string z85 =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    static const std::string unusual = ":+=^!*?&<>()[]{}@%$#";
    constexpr std::size_t LOOKS_LIKE_KEY = 30;
    std::size_t run = 0;
    bool slash = false, odd = false;
    for (const char c : path) {
        // A character outside the set, such as a space or '_', ends the run, and what was noted
        // about slashes and odd characters is forgotten with it.
        if (z85.find(c) == std::string::npos) {
            run = 0;
            slash = odd = false;
            continue;
        }
        ++run;
        slash = slash || c == '/';
        odd = odd || unusual.find(c) != std::string::npos;
        // Thirty letters in a row are hidden. "/home/user/certificates/server.cert" also runs past
        // 30 but has a slash and no odd character, so it is shown; with '@' for the last dot it
        // would be hidden.
        if (run >= LOOKS_LIKE_KEY && (!slash || odd))
            return "(a value that looks like a key, not shown: give the certificate file)";
    }
    return path;
}


}  // namespace qel::core
