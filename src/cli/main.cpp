// The command line: one source argument, settings strictly from config.json, one run on the
// main thread with every line printed to standard output.
#include <cstring>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/interrupt.h"
#include "core/pipeline.h"

namespace {

constexpr const char* kProg = "zazava-cli";

void print_usage(std::ostream& out) {
    out << "usage: " << kProg << " [-h] input\n";
}

void print_help() {
    print_usage(std::cout);
    std::cout << "\nZazava Rodiri Vivozizad\n\n"
                 "positional arguments:\n"
                 "  input       Twitch VOD URL or Local File Path\n\n"
                 "options:\n"
                 "  -h, --help  show this help message and exit\n";
}

int usage_error(const std::string& problem) {
    print_usage(std::cerr);
    std::cerr << kProg << ": error: " << problem << "\n";
    return 2;
}

bool looks_like_negative_number(const std::string& arg) {
    static const std::regex number(R"(^-\d+$|^-\d*\.\d+$)");
    return std::regex_match(arg, number);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::vector<std::string> unknown;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg.size() > 1 && arg[0] == '-' &&
                   !looks_like_negative_number(arg)) {
            if (arg == "-h" || arg == "--help") {
                print_help();
                return 0;
            }
            unknown.push_back(arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty() && unknown.empty())
        return usage_error("the following arguments are required: input");
    if (!unknown.empty() || positional.size() > 1) {
        std::string extra;
        for (const auto& u : unknown) extra += (extra.empty() ? "" : " ") + u;
        for (std::size_t i = 1; i < positional.size(); ++i)
            extra += (extra.empty() ? "" : " ") + positional[i];
        if (positional.empty()) return usage_error("the following arguments are required: input");
        return usage_error("unrecognized arguments: " + extra);
    }

    zazava::Config config;
    try {
        config = zazava::load_config();
    } catch (const std::exception& e) {
        std::cerr << "Error loading settings: " << e.what() << "\n";
        return 1;
    }

    zazava::install_interrupt_handler();
    try {
        zazava::run_pipeline(positional.front(), config);
    } catch (const zazava::Interrupted&) {
        std::cout << "\nAborted by user." << std::endl;
    } catch (const std::exception& e) {
        std::cout << "Unexpected error: " << e.what() << std::endl;
    }
    zazava::remove_interrupt_handler();
    return 0;
}
