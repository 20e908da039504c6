#include "orvane_cli.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "bus_cfg.h"
#include "bus_pub.h"
#include "orvane_version.h"

namespace orvane {
namespace cli {

namespace {

// The usage line comes first, then the description, as in other tools' help.
// The top-level app shows the usage line it was given; a subcommand keeps
// CLI11's own, which names the subcommand and its options.
class Formatter : public CLI::Formatter {
  public:
    explicit Formatter(std::string usage) : usage_(std::move(usage)) {}
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string line = app->get_parent() != nullptr || usage_.empty()
                               ? CLI::Formatter::make_usage(app, name)
                               : "Usage: " + usage_ + "\n";
        std::string about = app->get_description();
        return about.empty() ? line : line + "\n" + about + "\n";
    }
    std::string make_description(const CLI::App*) const override { return ""; }

  private:
    std::string usage_;
};

const char kBusHelp[] =
    "The bus configuration is the file named by -busini FILE or -bcfg FILE (read\n"
    "by the bus itself, anywhere on the command line) or --busini FILE; without\n"
    "them, by the environment variable ORVANE_BUSINI; without that, bus.ini in\n"
    "the working directory.";

std::string TopName(const CLI::App* app) {
    while (app->get_parent() != nullptr)
        app = app->get_parent();
    return app->get_name();
}

// Whether a command (a named subcommand, not an option group) was given.
bool HasCommand(const CLI::App& app) {
    for (const CLI::App* sub : app.get_subcommands())
        if (!sub->get_name().empty()) return true;
    return false;
}

// One line naming the problem, then the hint.
std::string FailureText(const CLI::App* app, const CLI::Error& e) {
    std::string prog = TopName(app);
    return prog + ": " + e.what() + "\nTry '" + prog + " --help'.\n";
}

}  // namespace

const char* Version() {
    return ORVANE_VERSION_STRING;
}

void Setup(CLI::App& app, const std::string& name, const std::string& description,
           const std::string& usage) {
    app.name(name);
    app.description(description);
    app.formatter(std::make_shared<Formatter>(usage));
    // An option given twice takes its last value, as in most tools: a caller
    // may put defaults first and overrides after them.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", name + " (orvane) " + Version(), "Show the version and exit");
    app.set_help_flag("-h,--help", "Show this help and exit");
    app.failure_message(FailureText);
}

void AddBusOptions(CLI::App& app) {
    app.add_option_function<std::string>(
           "--busini", [](const std::string& file) { lowcfg_SetCfgFileName(file.c_str()); },
           "Bus configuration file (also -busini FILE or -bcfg FILE)")
        ->type_name("FILE");
    std::string footer = app.get_footer();
    app.footer(footer.empty() ? kBusHelp : footer + "\n\n" + kBusHelp);
}

int Parse(CLI::App& app, int& argc, char** argv, FILE* out) {
    int before = argc;
    icb_Argv(&argc, argv);
    bool named = argc != before;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fputs(app.help().c_str(), out);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        fputs(app.help("", CLI::AppFormatMode::All).c_str(), out);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        fprintf(out, "%s\n", e.what());
        return 0;
    } catch (const CLI::ParseError& e) {
        // CLI11 says only that a command is required when the one given is
        // not known; the user is told which word was not understood.
        // Option groups are subcommands without a name to CLI11.
        auto named = [](const CLI::App* sub) { return !sub->get_name().empty(); };
        const CLI::App& top = app;
        if (!top.get_subcommands(named).empty() && !HasCommand(app)) {
            std::vector<std::string> rest = app.remaining();
            if (rest.empty()) return UsageError(app, "no command given");
            if (rest[0].size() > 1 && rest[0][0] == '-')
                return UsageError(app, "unknown option " + rest[0]);
            return UsageError(app, "unknown command '" + rest[0] + "'");
        }
        fputs(FailureText(&app, e).c_str(), stderr);
        return 2;
    }
    // Only a program that takes the bus options reads the environment: the
    // benchmarks make buses of their own.
    const CLI::Option* busini = app.get_option_no_throw("--busini");
    if (busini == nullptr) return -1;
    named = named || busini->count() > 0;
    const char* env = getenv("ORVANE_BUSINI");
    if (!named && env != nullptr && env[0] != '\0') lowcfg_SetCfgFileName(env);
    return -1;
}

bool ParseSeconds(const std::string& text, double* seconds) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text.c_str(), &end);
    // Written so that nan fails too.
    if (errno != 0 || *end != '\0' || !(v > 0 && v <= 86400)) return false;
    *seconds = v;
    return true;
}

CLI::Validator Seconds() {
    return CLI::Validator(
        [](std::string& s) {
            double v;
            return ParseSeconds(s, &v)
                       ? std::string()
                       : "'" + s + "' is not a time-out in seconds (0 < S <= 86400)";
        },
        "");
}

int UsageError(const CLI::App& app, const std::string& text) {
    std::string prog = TopName(&app);
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog.c_str(), text.c_str(), prog.c_str());
    return 2;
}

}  // namespace cli
}  // namespace orvane
