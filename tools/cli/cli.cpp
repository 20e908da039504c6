#include "orvane_cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
        if (app->get_parent() != nullptr || usage_.empty())
            return CLI::Formatter::make_usage(app, name);
        return "Usage: " + usage_ + "\n";
    }
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
        std::string about = app->get_description();
        return make_usage(app, name) + (about.empty() ? "" : "\n" + about + "\n") +
               make_positionals(app) + make_groups(app, mode) + make_subcommands(app, mode) + "\n" +
               make_footer(app);
    }

    // A command in the help of every command (--help-all): a heading of its
    // own, its description, then its arguments and options as one list, a
    // shape that help2man turns into a section of the manual page.
    std::string make_expanded(const CLI::App* sub) const override {
        std::string opts;
        for (const CLI::Option* opt : sub->get_options()) {
            if (opt == sub->get_help_ptr() || opt == sub->get_help_all_ptr()) continue;
            opts += make_option(opt, opt->get_positional());
        }
        // An option group (no name of its own) is headed by its description.
        std::string out = sub->get_name().empty() ? "\n" + sub->get_description() + ":\n"
                                                  : "\n" + sub->get_name() + " command:\n  " +
                                                        sub->get_description() + "\n";
        return opts.empty() ? out : out + (sub->get_name().empty() ? "" : "\n") + opts;
    }

  private:
    std::string usage_;
};

// The longest configuration file name the bus keeps whole.
const size_t kCfgNameMax = 255;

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
        ->type_name("FILE")
        ->check(
            [](const std::string& file) {
                return file.size() > kCfgNameMax ? "the file name is longer than 255 bytes"
                                                 : std::string();
            },
            "");
    std::string footer = app.get_footer();
    app.footer(footer.empty() ? kBusHelp : footer + "\n\n" + kBusHelp);
}

// Help and version are data: a write that fails (a closed or full standard
// output) is an error, as in other tools.
int Shown(const CLI::App& app, FILE* out, const std::string& text) {
    if (fputs(text.c_str(), out) >= 0 && fflush(out) == 0) return 0;
    fprintf(stderr, "%s: write error: %s\n", TopName(&app).c_str(), SystemText(errno).c_str());
    return 1;
}

int Parse(CLI::App& app, int& argc, char** argv, FILE* out) {
    // The bus keeps at most kCfgNameMax bytes of the name and would cut a
    // longer one silently, naming another file.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string opt = argv[i];
        if ((opt == "-busini" || opt == "-bcfg") && strlen(argv[i + 1]) > kCfgNameMax)
            return UsageError(app, opt + ": the file name is longer than 255 bytes");
    }
    // The bus leaves a last -busini without its file on the line.
    std::string last = argc > 1 ? argv[argc - 1] : "";
    if (last == "-busini" || last == "-bcfg") return UsageError(app, last + " needs a FILE");
    int before = argc;
    icb_Argv(&argc, argv);
    bool named = argc != before;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return Shown(app, out, app.help());
    } catch (const CLI::CallForAllHelp&) {
        return Shown(app, out, app.help("", CLI::AppFormatMode::All));
    } catch (const CLI::CallForVersion& e) {
        return Shown(app, out, std::string(e.what()) + "\n");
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
    // Read while the program has one thread.
    const char* env = getenv("ORVANE_BUSINI");  // NOLINT(concurrency-mt-unsafe)
    if (!named && env != nullptr && env[0] != '\0') {
        if (strlen(env) > kCfgNameMax)
            return UsageError(app, "ORVANE_BUSINI: the file name is longer than 255 bytes");
        lowcfg_SetCfgFileName(env);
    }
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

std::string SystemText(int e) {
    char buf[128];
    return strerror_r(e, buf, sizeof buf);
}

int UsageError(const CLI::App& app, const std::string& text) {
    std::string prog = TopName(&app);
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", prog.c_str(), text.c_str(), prog.c_str());
    return 2;
}

}  // namespace cli
}  // namespace orvane
