#include "server/OptionSources.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

namespace Velmora::Net::VmQuorvane::Server {

namespace {

bool inEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr && *value != '\0';
}

// The file's reader, which drops the keys that the environment gives: CLI11 applies the file
// before the environment and would let the file win. Keys of no option stay, for CLI11 to
// refuse.
class FileAfterEnvironment : public CLI::ConfigTOML {
public:
    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
        std::vector<CLI::ConfigItem> items = CLI::ConfigTOML::from_config(input);
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [](const CLI::ConfigItem& item) {
                                       return item.parents.empty() &&
                                              inEnvironment(environmentName(item.name));
                                   }),
                    items.end());
        return items;
    }
};

} // namespace

std::string environmentName(const std::string& longName) {
    std::string name = environmentPrefix;
    for (const char c : longName) {
        name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

void readOptionsFromEnvironmentAndFile(CLI::App& app) {
    for (CLI::Option* option : app.get_options()) {
        if (option != app.get_help_ptr() && option != app.get_version_ptr() &&
            !option->get_lnames().empty()) {
            option->envname(environmentName(option->get_lnames().front()));
        }
    }
    // CLI11 reads the file before it looks at the environment, so the file's own variable is
    // its default; naming a file that is missing is an error either way.
    const std::string variable = environmentName("config");
    const char* fromEnvironment = std::getenv(variable.c_str());
    const bool named = fromEnvironment != nullptr && *fromEnvironment != '\0';
    app.set_config("--config", named ? fromEnvironment : "",
                   "read options from this TOML or INI file, one key per option (store = "
                   "\"sqlite:/var/lib/q/store.db\", log = true); the command line comes first, "
                   "then the " +
                       std::string(environmentPrefix) + "NAME variables, then the file",
                   named)
        ->type_name("FILE")
        ->envname(variable);
    app.config_formatter(std::make_shared<FileAfterEnvironment>());
    // A key that names no option is a mistake, not something to pass over.
    app.allow_config_extras(CLI::config_extras_mode::error);
}

} // namespace Velmora::Net::VmQuorvane::Server
