// qel: look at a qel network and try its services from a shell.
#include "cli.hpp"

#include "qel/main.hpp"
#include "qel/util.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::vector<qel::cli::Command> all_commands()
{
    std::vector<qel::cli::Command> all;
    for (auto&& group : {qel::cli::peers_commands(), qel::cli::domo_commands(), qel::cli::flow_commands()})
        all.insert(all.end(), group.begin(), group.end());
    return all;
}

void usage(const std::vector<qel::cli::Command>& commands)
{
    std::printf("usage: qel COMMAND [OPTIONS] [ARGS]\n\n"
                "Look at a qel network and try its services. Logging follows SPDLOG_LEVEL\n"
                "(trace, debug, info, warning, error, critical, off). Ctrl-C ends any command.\n\n"
                "commands:\n");
    for (const auto& c : commands) std::printf("  %-9s %s\n", c.name, c.summary);
    std::printf("\n'qel COMMAND --help' tells more.\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const auto commands = all_commands();
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        usage(commands);
        return argc < 2 ? 2 : 0;
    }
    const qel::cli::Command* cmd = nullptr;
    for (const auto& c : commands)
        if (std::strcmp(c.name, argv[1]) == 0) cmd = &c;
    if (cmd == nullptr) {
        std::fprintf(stderr, "qel: unknown command '%s'\n\n", argv[1]);
        usage(commands);
        return 2;
    }
    const std::vector<std::string> rest(argv + 2, argv + argc);
    for (const auto& a : rest) {
        if (a == "--help" || a == "-h") {
            std::printf("%s", cmd->help);
            return 0;
        }
    }
    qel::init_all();
    try {
        const qel::cli::Args args(rest, cmd->value_options, cmd->flags);
        return cmd->run(args);
    } catch (const qel::cli::usage_error& e) {
        std::fprintf(stderr, "qel %s: %s\n\n%s", cmd->name, e.what(), cmd->help);
        return 2;
    } catch (const zmq::error_t& e) {
        if (e.num() == EINTR || qel::interrupted()) return 0;  // Ctrl-C during a blocking call
        std::fprintf(stderr, "qel %s: %s\n", cmd->name, e.what());
        return 1;
    } catch (const std::exception& e) {
        if (qel::interrupted()) return 0;
        std::fprintf(stderr, "qel %s: %s\n", cmd->name, e.what());
        return 1;
    }
}
