// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#pragma once
// Command-line parsing of the qel program, on CLI11: each subcommand file adds its
// subcommands to the program and says how to run each once its options are parsed. The
// help, the man page and the bash completion are all made from these definitions.
#include "qel/endpoint.hpp"

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

namespace qel::cli {

struct Command {
    CLI::App* app;             // the subcommand, owned by the program's CLI::App
    std::function<int()> run;  // runs it with the parsed options; returns the exit status
    bool quiet_start = false;  // true: runs without the library's set-up (signals, loggers)
};

// Each subcommand file contributes its commands.
std::vector<Command> add_peers_commands(CLI::App& qel);
std::vector<Command> add_domo_commands(CLI::App& qel);
std::vector<Command> add_flow_commands(CLI::App& qel);
std::vector<Command> add_gossip_commands(CLI::App& qel);
std::vector<Command> add_keygen_commands(CLI::App& qel);
// "help [COMMAND] [--all]", and the hidden "__complete WORD..." that the bash completion
// asks for the words that may follow; both read the commands added before them.
std::vector<Command> add_help_commands(CLI::App& qel);

// -v/--verbose and -q/--quiet on the program and on every command: each -v takes one level
// off the log level, each -q adds one.
void add_verbosity_flags(CLI::App& qel, int& verbosity);

// The commands a user may call, in the order they were added (hidden ones left out).
std::vector<const CLI::App*> visible_commands(const CLI::App& qel);

// Adds a subcommand whose description is a one-line summary, a blank line and the full
// text: the list of commands shows the summary, the command's own help all of it.
CLI::App* add_command(CLI::App& qel, const char* name, const std::string& summary, const std::string& text);

// An ENDPOINT argument or option: the library's endpoint parser decides, and its text is
// the usage error ("6200 is not an endpoint: use tcp://HOST:PORT").
CLI::Validator endpoint_check(endpoint_use_e use);

// A count as people type it: digits, optionally followed by k (1000), M (1000000) or G
// (1000000000); rewritten to digits for the range check that follows.
CLI::Validator count_with_suffix();

// When the first word that is not a program option names no command: the usage error,
// 'unknown command "sned"' with the nearest command's name when one is close; else empty.
std::string unknown_command(const CLI::App& qel, const std::vector<std::string>& args);

// Help in the usual Unix order: the usage line first, then what the command does, then
// its arguments and options.
class HelpFormatter : public CLI::Formatter {
  public:
    HelpFormatter() { label("Usage", "usage"); }
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;
    std::string make_subcommand(const CLI::App* sub) const override;
};

}  // namespace qel::cli
