// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel: look at a qel network and try its services from a shell.
#include "cli.hpp"

#include "qel/error.hpp"
#include "qel/main.hpp"
#include "qel/util.hpp"
#include "qel/version.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace {

// Usage errors: CLI11's own texts on stderr, status 2.
constexpr int usage_status = 2;
constexpr int interrupted_status = 130;

// "qel: " or "qel COMMAND: " before the parser's message, then where to read more.
std::string usage_message(const CLI::App* app, const CLI::Error& e)
{
    const auto chosen = app->get_subcommands();
    const CLI::App* command = chosen.empty() ? app : chosen.front();
    const std::string who = chosen.empty() ? app->get_name() : app->get_name() + " " + command->get_name();
    // A missing argument: its name and what it is, then the command's usage line.
    const std::string what = e.what();
    const std::string required = " is required";
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && !chosen.empty() &&
        what.size() > required.size() && what.compare(what.size() - required.size(), required.size(), required) == 0) {
        const std::string name = what.substr(0, what.size() - required.size());
        const CLI::Option* opt = command->get_option_no_throw(name);
        std::string text = who + ": " + name + " is missing";
        if (opt != nullptr && !opt->get_description().empty()) text += " (" + opt->get_description() + ")";
        // A value that looks like an option was taken for one: say where it belongs.
        for (const auto& word : command->remaining())
            if (word.size() > 1 && word[0] == '-') {
                text += "\n" + word + " is no option of " + who + "; a " + name +
                        " that begins with a dash goes after --, as in: " + who + " ... -- " + word;
                break;
            }
        return text + "\n" + qel::cli::HelpFormatter().make_usage(command, who) + "Run '" + who +
               " --help' for more information.\n";
    }
    return who + ": " + what + "\nRun '" + who + " --help' for more information.\n";
}

// A wait the signal ended (qel::interrupted_error) names what it waited for; another error
// that came with the signal is shown in brackets.
std::string interrupted_line(const std::exception& e)
{
    if (dynamic_cast<const qel::interrupted_error*>(&e) != nullptr) return e.what();
    return std::string("interrupted (") + e.what() + ")";
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("Look at a qel network and try its services. Logging follows SPDLOG_LEVEL\n"
                 "(trace, debug, info, warning, error, critical, off; -v and -q move one level from\n"
                 "it) and goes to stderr. Ctrl-C ends any command politely, with exit status 130.",
                 "qel");
    app.formatter(std::make_shared<qel::cli::HelpFormatter>());  // before the subcommands copy it
    app.failure_message(usage_message);
    app.set_version_flag("--version", std::string("qel ") + qel::version(),
                         "print the library's version and exit");
    // At most one; none is reported after parsing, so that an unknown command is reported as
    // such rather than as a missing one.
    app.require_subcommand(0, 1);

    std::vector<qel::cli::Command> commands;
    for (auto add : {qel::cli::add_peers_commands, qel::cli::add_domo_commands, qel::cli::add_flow_commands,
                     qel::cli::add_gossip_commands, qel::cli::add_keygen_commands})
        for (auto& c : add(app)) commands.push_back(std::move(c));
    for (auto& c : qel::cli::add_help_commands(app)) commands.push_back(std::move(c));
    // -v and -q on every command, the program's own included.
    int verbosity = 0;
    qel::cli::add_verbosity_flags(app, verbosity);
    app.footer("'qel help COMMAND' or 'qel COMMAND --help' tells more.");  // after the subcommands, which would copy it

    // Before the parser, whose text for a mistyped command lists the words it did not expect.
    const std::string unknown = qel::cli::unknown_command(app, std::vector<std::string>(argv + 1, argv + argc));
    if (!unknown.empty()) {
        std::fprintf(stderr, "qel: %s\nRun 'qel --help' for the list of commands.\n", unknown.c_str());
        return usage_status;
    }
    try {
        app.parse(argc, argv);
        if (app.get_subcommands().empty()) throw CLI::RequiredError("A subcommand");
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);  // help and version on stdout (0), errors on stderr
        return status == 0 ? 0 : usage_status;
    }

    const qel::cli::Command* chosen = nullptr;
    for (const auto& c : commands)
        if (c.app->parsed()) chosen = &c;
    const std::string name = chosen->app->get_name();
    if (!chosen->quiet_start) {
        try {
            qel::init_all();
        } catch (const std::exception& e) {
            // QEL_METRICS naming an address that cannot be served: a start-up error.
            std::fprintf(stderr, "qel %s: %s\n", name.c_str(), e.what());
            return 1;
        }
        // stdout carries results only: every log line, CZMQ's included, goes to stderr.
        spdlog::set_default_logger(spdlog::get("stderr"));
        if (verbosity != 0) {
            const int level = std::clamp(static_cast<int>(spdlog::get_level()) - verbosity,
                                         static_cast<int>(spdlog::level::trace), static_cast<int>(spdlog::level::off));
            spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
        }
    }
    // 0 only when the job completed; 130 once SIGINT or SIGTERM asked it to stop (as a
    // shell reports a process ended by SIGINT); 1 with one line naming what failed.
    int status = 1;
    try {
        status = chosen->run();
    } catch (const std::exception& e) {
        if (!qel::interrupted()) {
            std::fprintf(stderr, "qel %s: %s\n", name.c_str(), e.what());
            return 1;
        }
        std::fprintf(stderr, "qel %s: %s\n", name.c_str(), interrupted_line(e).c_str());
    }
    return qel::interrupted() ? interrupted_status : status;
}
