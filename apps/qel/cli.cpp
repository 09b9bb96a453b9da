// SPDX-License-Identifier: MPL-2.0
// SPDX-FileCopyrightText: 2026-2027 The qel developers
#include "cli.hpp"

#include <algorithm>
#include <sstream>

namespace qel::cli {

// Shapes the program's help text and judges what the user typed. Descriptions follow one
// convention: add_command joins a summary and the full text with a blank line, and make_subcommand
// cuts there for the command list. The validators return an empty string to accept a value and the
// usage error otherwise. unknown_command measures a mistyped word against the visible commands
// with distance, to suggest the nearest.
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
    // Without a blank line find gives npos, and substr then keeps the whole description.
    CLI::detail::format_help(out, sub->get_display_name(true), desc.substr(0, desc.find("\n\n")),
                             get_column_width());
    return out.str();
}

CLI::App* add_command(CLI::App& qel, const char* name, const std::string& summary, const std::string& text)
{
    return qel.add_subcommand(name, summary + "\n\n" + text);
}

}  // namespace qel::cli

namespace qel::cli {

CLI::Validator endpoint_check(endpoint_use_e use)
{
    // Captures use by value, because the validator outlives this call.
    return CLI::Validator([use](const std::string& text) { return endpoint_problem(text, use); },
                          use == endpoint_use_e::bind ? "tcp://HOST:PORT (HOST or PORT may be *)"
                                                      : "tcp://HOST:PORT");
}

CLI::Validator count_with_suffix()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const auto digits = text.find_first_not_of("0123456789");
            // An empty text also makes digits npos, so it must be refused before the next line
            // takes npos to mean all digits.
            if (digits == 0 || text.empty()) return text + " is not a count: use a whole number such as 1000 or 1k";
            if (digits == std::string::npos) return {};
            const std::string suffix = text.substr(digits);
            // The whole rest must match, case included: "1K", "1kk" and "1.5k" (rest ".5k") are
            // refused.
            const char* zeros = suffix == "k" ? "000" : suffix == "M" ? "000000" : suffix == "G" ? "000000000" : nullptr;
            if (zeros == nullptr)
                return text + " is not a count: use a whole number, optionally with k (1000), M (1000000) or G, "
                              "such as 1k";
            // Appends zeros as text, so "12k" becomes "12000" and nothing can overflow here; the
            // size is left to the later range check.
            text = text.substr(0, digits) + zeros;
            return {};
        },
        "COUNT[k|M|G]");
}

namespace {

// Edits between a and b, a swap of two neighbours counting as one ("sned" is one from "send").
std::size_t distance(const std::string& a, const std::string& b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // For "sned" and "send", d[3][3] drops from 2 to d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::string unknown_command(const CLI::App& qel, const std::vector<std::string>& args)
{
    for (const auto& word : args) {
        if (word.empty() || word[0] == '-') continue;  // the program's options take no values
        // Hidden, so the loop below would not find it and would report it as unknown.
        if (word == "__complete") return {};
        std::string nearest;
        std::size_t best = 3;  // farther than two edits is no likely typo
        for (const CLI::App* c : visible_commands(qel)) {
            if (c->get_name() == word) return {};
            const std::size_t d = distance(word, c->get_name());
            // Strictly less, so of two equally near commands the one added first is suggested.
            if (d < best) {
                best = d;
                nearest = c->get_name();
            }
        }
        std::string text = "unknown command \"" + word + "\"";
        if (!nearest.empty()) text += ", did you mean \"" + nearest + "\"?";
        // Only the first word that is not an option is judged; those after it may be a command's
        // own arguments.
        return text;
    }
    return {};
}

}  // namespace qel::cli
