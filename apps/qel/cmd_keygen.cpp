// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel keygen: a CURVE key pair for secure mode, as CZMQ certificates.
#include "cli.hpp"

#include "qel/security.hpp"

#include <cstdio>
#include <memory>

namespace qel::cli {

// Registers keygen, whose closure settles the target file from PATH, writes the key pair and
// reports the result.
std::vector<Command> add_keygen_commands(CLI::App& qel)
{
    // Filled at parse time, after this function has returned; the closure's copy keeps it alive
    // until then.
    auto path = std::make_shared<std::string>();
    CLI::App* sub = add_command(qel, "keygen", "make a CURVE key pair for secure mode",
        "Writes a new key pair as CZMQ certificates: PATH holds the public key (copy it into\n"
        "the allow lists of the peers that admit this one), PATH_secret both keys, readable\n"
        "by its owner only (QEL_CURVE_CERT names it). A PATH that is a directory (or ends\n"
        "in /) gets a pair named after this host, DIR/HOSTNAME. Missing directories are\n"
        "made, readable by their owner only (0700). Prints the public key (Z85) on stdout\n"
        "and the files written on stderr. Refuses to overwrite either file or to write\n"
        "through a symlink (exit status 1, naming it).\n"
        "docs/security.md tells the rest.");
    sub->add_option("PATH", *path, "where the public certificate goes, or a directory")->required();
    return {{sub, [path] {
                 // Resolved first, so that a directory PATH has become a file name before the pair
                 // is written and the message below names the files.
                 const std::string target = keygen_target(*path);
                 // Throws before anything is printed when the pair cannot be written; main then
                 // reports it with status 1.
                 const std::string key = keygen(target);
                 // On stderr, so that stdout holds the key alone and a shell can capture it with
                 // $(...).
                 std::fprintf(stderr, "wrote %s (public) and %s_secret (secret, 0600)\n", target.c_str(),
                              target.c_str());
                 std::printf("%s\n", key.c_str());
                 return 0;
             }}};
}

}  // namespace qel::cli
