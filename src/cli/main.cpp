// The command line: one source argument, settings strictly from config.json, one run on the
// main thread with every line printed to standard output.
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "cli/terminal_progress.h"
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
                 "  -h, --help  show this help message and exit\n\n"
                 "exit status:\n"
                 "  0  the run made every clip it set out to make (or it was interrupted)\n"
                 "  1  config.json could not be loaded\n"
                 "  2  usage error\n"
                 "  3  the run ended on an error, or a clip failed\n";
}

constexpr int kRunFailed = 3;
constexpr const char* kDoneLine = "Done! Check the 'output' folder.";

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

    // The driver keeps the outcome current, so the count of failed clips can be told just
    // before its closing line.
    zazava::RunOutcome outcome;
    zazava::TerminalProgress progress(stderr, isatty(STDERR_FILENO) == 1);
    const zazava::Logger logger = [&outcome, &progress](const std::string& line) {
        progress.clear();  // the line starts on a clean line of the terminal
        if (line == kDoneLine && outcome.clips_failed > 0)
            zazava::print_line(std::to_string(outcome.clips_failed) + " of " +
                               std::to_string(outcome.clips_planned) + " clips failed.");
        zazava::print_line(line);
    };

    int status = 0;
    zazava::install_interrupt_handler();
    try {
        zazava::run_pipeline(positional.front(), config, logger, nullptr, zazava::default_stages(),
                             &outcome, progress.callback());
        if (outcome.failed()) status = kRunFailed;
    } catch (const zazava::Interrupted&) {
        std::cout << "\nAborted by user." << std::endl;
    } catch (const std::exception& e) {
        std::cout << "Unexpected error: " << e.what() << std::endl;
        status = kRunFailed;
    }
    zazava::remove_interrupt_handler();
    return status;
}
