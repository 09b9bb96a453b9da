// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
// qel help [COMMAND], and the words the bash completion offers.
#include "cli.hpp"

#include <iostream>
#include <memory>

namespace qel::cli {

namespace {

// The options of one command (or of the program), as they are typed.
void add_option_words(const CLI::App& app, std::vector<std::string>& out)
{
    for (const CLI::Option* opt : app.get_options()) {
        // Positionals such as COMMAND are placeholders in the help, not words a user types.
        if (!opt->nonpositional()) continue;
        for (const auto& s : opt->get_snames()) out.push_back("-" + s);
        for (const auto& l : opt->get_lnames()) out.push_back("--" + l);
    }
}

// Said instead of words when a file name comes next: the shell completes file names.
const char* const files_word = "__files__";

// The values an option takes, when the words of the command name a fixed few; the file
// marker for options that name a file.
std::vector<std::string> option_values(const CLI::App& command, const std::string& option)
{
    const std::string& name = command.get_name();
    if (option == "--socket") {
        if (name == "broker") return {"router", "server"};
        return {"dealer", "client"};
    }
    if (option == "--query") return {"mmi.service"};
    if (option == "--server-key") return {files_word};
    return {};
}

// What may follow words (the words typed so far, the one being completed left out).
std::vector<std::string> completions(const CLI::App& qel, const std::vector<std::string>& words)
{
    // After an option that takes a value: its values (or none: a free value, no options).
    if (!words.empty() && words.back().compare(0, 2, "--") == 0 && words.back().find('=') == std::string::npos) {
        const CLI::App* command = nullptr;
        for (const auto& w : words)
            for (const CLI::App* c : visible_commands(qel))
                if (command == nullptr && c->get_name() == w) command = c;
        const CLI::Option* opt =
            command == nullptr ? nullptr : command->get_option_no_throw(words.back());
        if (opt != nullptr && opt->get_type_size() != 0) return option_values(*command, words.back());
    }
    const CLI::App* command = nullptr;
    bool topic = false;  // help has its COMMAND already
    for (const auto& w : words) {
        if (w.empty() || w[0] == '-') continue;
        if (command == nullptr) {
            for (const CLI::App* c : visible_commands(qel))
                if (c->get_name() == w) command = c;
            if (command == nullptr) return {};
        } else if (command->get_name() == "help") {
            topic = true;
        }
    }
    std::vector<std::string> out;
    if (command == nullptr || (command->get_name() == "help" && !topic))
        for (const CLI::App* c : visible_commands(qel)) out.push_back(c->get_name());
    // keygen's PATH is a file (or a directory) to be.
    if (command != nullptr && command->get_name() == "keygen") return {files_word};
    add_option_words(command == nullptr ? qel : *command, out);
    return out;
}

}  // namespace

std::vector<const CLI::App*> visible_commands(const CLI::App& qel)
{
    // With a filter CLI11 goes through the subcommands defined; without one it would return only
    // those parsed on this command line. An empty group is the mark of a hidden command.
    return qel.get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
}

std::vector<Command> add_help_commands(CLI::App& qel)
{
    std::vector<Command> commands;
    {
        struct Options {
            std::string topic;
            bool all = false;
        };
        auto o = std::make_shared<Options>();
        CLI::App* sub = add_command(qel, "help", "show the help of qel or of one command",
            "Prints the help of COMMAND, as 'qel COMMAND --help' does, or without COMMAND the\n"
            "list of commands; --all prints the help of every command, one after the other.");
        // The list is read when the check runs, so commands added later are accepted too. A hidden
        // command is refused like an unknown one, and the message lists the valid names.
        sub->add_option("COMMAND", o->topic, "the command")->check([&qel](const std::string& name) {
            for (const CLI::App* c : visible_commands(qel))
                if (c->get_name() == name) return std::string();
            std::string names;
            for (const CLI::App* c : visible_commands(qel)) names += " " + c->get_name();
            return "no command " + name + "; the commands:" + names;
        });
        // Refuses a value on the flag, as in --all=false.
        sub->add_flag("--all", o->all, "the help of every command")->disable_flag_override();
        commands.push_back({sub,
                            [&qel, o] {
                                // Not qel.help(): it would show the help of the chosen
                                // command, this one.
                                const std::string top =
                                    qel.get_formatter()->make_help(&qel, qel.get_name(), CLI::AppFormatMode::Normal);
                                // --all wins when a COMMAND is given as well.
                                if (o->all) {
                                    std::cout << top;
                                    // Passing the program's name makes each usage line read as
                                    // typed, "qel send" and not just "send".
                                    for (const CLI::App* c : visible_commands(qel))
                                        std::cout << '\n' << c->help(qel.get_name());
                                } else if (o->topic.empty()) {
                                    std::cout << top;
                                } else {
                                    // The check on COMMAND has already refused unknown names, for
                                    // which get_subcommand would throw.
                                    std::cout << qel.get_subcommand(o->topic)->help(qel.get_name());
                                }
                                return 0;
                            },
                            true});
    }
    {
        auto words = std::make_shared<std::vector<std::string>>();
        CLI::App* sub = qel.add_subcommand("__complete", "the words that may follow WORD..., one per line");
        sub->group("");  // hidden: for the bash completion only
        // Called without arguments this removes the help flag, so that a --help among the words is
        // not acted on here.
        sub->set_help_flag();
        sub->prefix_command();  // every word after it is data, options included
        commands.push_back({sub,
                            [&qel, sub] {
                                // remaining() holds the words that the parser left untouched, in
                                // the order typed.
                                for (const auto& w : completions(qel, sub->remaining())) std::cout << w << '\n';
                                return 0;
                            },
                            true});
    }
    return commands;
}

void add_verbosity_flags(CLI::App& qel, int& verbosity)
{
    // Call this after the commands have been added, since only those present now get the flags.
    // Hidden ones are left out, so __complete still receives -v as a plain word.
    std::vector<CLI::App*> apps = {&qel};
    for (CLI::App* c : qel.get_subcommands([](CLI::App* c) { return !c->get_group().empty(); })) apps.push_back(c);
    for (CLI::App* a : apps) {
        // n is how often the flag was given. The program and its commands add to the same
        // variable, so "qel -v send -v" gives 2 and "-vv -q" gives 2 - 1 = 1. It is held by
        // reference and must outlive the parsing.
        a->add_flag_function("-v,--verbose", [&verbosity](std::int64_t n) { verbosity += static_cast<int>(n); },
                             "log more: -v debug lines, -vv trace lines too");
        a->add_flag_function("-q,--quiet", [&verbosity](std::int64_t n) { verbosity -= static_cast<int>(n); },
                             "log less: -q warnings and errors only, -qq errors only");
    }
}

}  // namespace qel::cli
