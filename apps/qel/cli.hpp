#pragma once
// Command-line parsing shared by the subcommands of the qel program.
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::cli {

// A usage error: main prints it with the subcommand's help and exits with status 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Args {
  public:
    // value_options take an argument ("--count 10" or "--count=10"); flags do not.
    Args(const std::vector<std::string>& argv, const std::set<std::string>& value_options,
         const std::set<std::string>& flags);

    bool flag(const std::string& name) const { return m_flags.count(name) != 0; }
    std::string option(const std::string& name, const std::string& fallback) const;
    long long number(const std::string& name, long long fallback, long long min, long long max) const;
    const std::vector<std::string>& positional() const { return m_positional; }
    // The positional argument at index, or a usage error naming what is missing.
    const std::string& need(size_t index, const char* what) const;

  private:
    std::vector<std::string> m_positional;
    std::map<std::string, std::string> m_options;
    std::set<std::string> m_flags;
};

struct Command {
    const char* name;
    const char* summary;
    const char* help;  // full --help text
    std::set<std::string> value_options;
    std::set<std::string> flags;
    int (*run)(const Args& args);
};

// Each subcommand file contributes its commands.
std::vector<Command> peers_commands();
std::vector<Command> domo_commands();
std::vector<Command> flow_commands();

}  // namespace qel::cli
