#include "cli.hpp"

namespace qel::cli {

Args::Args(const std::vector<std::string>& argv, const std::set<std::string>& value_options,
           const std::set<std::string>& flags)
{
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            m_positional.push_back(a);
            continue;
        }
        std::string name = a;
        std::string value;
        bool has_value = false;
        if (const auto eq = a.find('='); eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            has_value = true;
        }
        if (flags.count(name) != 0) {
            if (has_value) throw usage_error(name + " takes no value");
            m_flags.insert(name);
        } else if (value_options.count(name) != 0) {
            if (!has_value) {
                if (i + 1 >= argv.size()) throw usage_error(name + " needs a value");
                value = argv[++i];
            }
            m_options[name] = value;
        } else {
            throw usage_error("unknown option " + name);
        }
    }
}

std::string Args::option(const std::string& name, const std::string& fallback) const
{
    const auto it = m_options.find(name);
    return it == m_options.end() ? fallback : it->second;
}

long long Args::number(const std::string& name, long long fallback, long long min, long long max) const
{
    const auto it = m_options.find(name);
    if (it == m_options.end()) return fallback;
    size_t used = 0;
    long long v = 0;
    try {
        v = std::stoll(it->second, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != it->second.size() || v < min || v > max)
        throw usage_error(name + " must be a number from " + std::to_string(min) + " to " +
                          std::to_string(max));
    return v;
}

const std::string& Args::need(size_t index, const char* what) const
{
    if (index >= m_positional.size()) throw usage_error(std::string("missing ") + what);
    return m_positional[index];
}

}  // namespace qel::cli
