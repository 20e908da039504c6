// The manual pages made from the programs' --help: every page renders without
// a warning, belongs to this build's version and names every option of its
// program's help, so a page cannot lag behind the program it describes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bus_fixture.h"

using namespace orvane_test;

namespace {

#ifdef ORVANE_MAN_DIR

// The long options a help text names ("--name" up to a blank, comma or "=").
std::set<std::string> LongOptions(const std::string& help) {
    std::set<std::string> names;
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        if (at > 0 && help[at - 1] != ' ' && help[at - 1] != ',') continue;
        size_t end = help.find_first_of(" ,=\n)", at);
        std::string name = help.substr(at, end - at);
        if (name.size() > 2) names.insert(name);
    }
    return names;
}

TEST(ManPages, RenderCleanAndNameEveryOption) {
    struct Page {
        std::string prog, helpOption;
    } pages[] = {{"orvane-busadm", "--help-all"},
                 {"orvane-peer", "--help"},
                 {"orvane-loadbalancer", "--help"},
                 {"orvane-management", "--help"},
                 {"orvane-bridge", "--help"}};
    for (const Page& p : pages) {
        SCOPED_TRACE(p.prog);
        std::string page = std::string(ORVANE_MAN_DIR) + "/" + p.prog + ".1";
        // Plain text (no overstrike, colour or underline); groff's warnings
        // (-ww) go to standard error.
        RunResult render =
            RunProgram({"/usr/bin/groff", "-man", "-Tascii", "-ww", "-P-cbou", "-rLL=200n", page});
        EXPECT_EQ(render.err, "");
        ASSERT_EQ(render.status, 0) << render.err;
        std::string text = render.out;
        for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT"})
            EXPECT_TRUE(Contains(text, std::string("\n") + section + "\n")) << section;
        RunResult version = RunProgram({BinPath(p.prog), "--version"});
        ASSERT_EQ(version.status, 0);
        std::string number = version.out.substr(version.out.rfind(' ') + 1);
        number.pop_back();
        EXPECT_TRUE(Contains(text, "orvane " + number)) << "version " << number;
        RunResult help = RunProgram({BinPath(p.prog), p.helpOption});
        ASSERT_EQ(help.status, 0);
        std::set<std::string> options = LongOptions(help.out);
        EXPECT_GE(options.size(), 3u);
        for (const std::string& o : options)
            EXPECT_TRUE(Contains(text, o)) << o << " is not on the page";
        // No paragraph stops in the middle of a sentence (a help line that
        // help2man took for a paragraph of its own): none ends on a comma
        // or on a word that cannot end one. At 200 columns a paragraph is
        // rarely more than two lines, so the test sees whole paragraphs.
        static const std::set<std::string> kNoEnd = {"a",    "an",   "and",  "at",  "by", "for",
                                                     "from", "in",   "is",   "of",  "on", "or",
                                                     "the",  "with", "that", "are", "its"};
        std::vector<std::string> lines = Lines(text);
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            if (lines[i].empty() || !lines[i + 1].empty()) continue;
            std::string last = lines[i].substr(lines[i].find_last_of(' ') + 1);
            EXPECT_FALSE(last.empty() || last.back() == ',' || kNoEnd.count(last) > 0)
                << "a paragraph ends mid-sentence: '" << lines[i] << "'";
        }
    }
}

#else

TEST(ManPages, RenderCleanAndNameEveryOption) {
    GTEST_SKIP() << "built without manual pages (ORVANE_MAN=OFF or no help2man)";
}

#endif

}  // namespace
