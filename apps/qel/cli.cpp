// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "cli.hpp"

#include <sstream>

namespace qel::cli {

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const
{
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::stringstream out;
    out << make_usage(app, name) << '\n' << make_description(app) << make_positionals(app)
        << make_groups(app, mode) << make_subcommands(app, mode);
    const std::string footer = make_footer(app);
    if (!footer.empty()) out << '\n' << footer;
    return out.str();
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const
{
    const std::string& desc = sub->get_description();
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), desc.substr(0, desc.find("\n\n")),
                             get_column_width());
    return out.str();
}

CLI::App* add_command(CLI::App& qel, const char* name, const std::string& summary, const std::string& text)
{
    return qel.add_subcommand(name, summary + "\n\n" + text);
}

}  // namespace qel::cli
