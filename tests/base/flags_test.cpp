/*
 * Checks command-line parsing from three sides: Parse, which returns an outcome; Usage, which
 * renders the option list; and ParseOrExit, which prints and ends the process. Define binds one
 * set of options to the fields of an Options value, and parsing writes straight into those fields.
 * The Parse table compares the outcome kind, error text, leftover arguments and stored values. The
 * exit behaviour is tested in a child process whose output is read back from files.
 */
#include "base/flags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tw::base {
namespace {

// The initial values double as the defaults: they stay when a flag is not given, and Usage prints
// those that are not empty, false or zero.
struct Options {
  std::string config = "default.json";
  std::string name;
  bool local = false;
  bool check = true;
  int64_t port = 5002;
};

void Define(FlagSet& fs, Options& o) {
  // The word in backquotes names the value in the usage text: this flag is listed as "-config
  // file", and the quotes are dropped from the description. Parsing writes through the pointers,
  // so the Options value must still be alive at that point.
  fs.String("config", &o.config, "configuration `file`");
  fs.String("account-name", &o.name, "name shown in the account device list");
  fs.Bool("local-media", &o.local, "operator-only stdio media");
  fs.Bool("check", &o.check, "report readiness");
  fs.Int("port", &o.port, "UDP port");
}

using Args = std::vector<std::string>;

TEST(FlagSet, Parse) {
  struct Case {
    const char* name;
    Args argv;
    FlagSet::Outcome::Kind kind;
    // Help requests also carry text here, not only real errors.
    std::string error;
    Args args;
    // May be null. When present it runs for failed outcomes too.
    std::function<void(const Options&, const FlagSet&)> check;
  };
  using K = FlagSet::Outcome;
  // Integers may be written in decimal, in hex (0x1F is 31), in octal with a leading zero (017 is
  // 15), or with single underscores between digits (1_000). A doubled underscore, a fraction or a
  // value past the int64 range is refused, the last with its own message.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       K::kOk,
       "",
       {},
       [](const Options& o, const FlagSet& fs) {
         EXPECT_EQ(o.config, "default.json");
         EXPECT_FALSE(o.local);
         EXPECT_TRUE(o.check);
         EXPECT_EQ(o.port, 5002);
         // Set tells whether the flag was given on the command line, not whether its field holds a
         // value.
         EXPECT_FALSE(fs.Set("config"));
       }},
      {"value forms",
       {"--config=a", "-account-name", "Tidewell server", "-port=7"},
       K::kOk,
       "",
       {},
       [](const Options& o, const FlagSet& fs) {
         // One or two dashes mean the same, and a value may follow "=" or be the next argument.
         EXPECT_EQ(o.config, "a");
         EXPECT_EQ(o.name, "Tidewell server");
         EXPECT_EQ(o.port, 7);
         EXPECT_TRUE(fs.Set("config"));
         EXPECT_FALSE(fs.Set("check"));
       }},
      {"separate value may start with a dash",
       {"--config", "-x", "--port", "-3"},
       K::kOk,
       "",
       {},
       [](const Options& o, const FlagSet&) {
         // A flag that needs a value takes the next argument whatever it looks like, so "-x" is
         // not reported as an unknown flag.
         EXPECT_EQ(o.config, "-x");
         EXPECT_EQ(o.port, -3);
       }},
      {"empty value after =",
       {"-config="},
       K::kOk,
       "",
       {},
       [](const Options& o, const FlagSet& fs) {
         // Nothing after "=" is a real value: it replaces the default and counts as set. Without
         // "=", a final "-config" is an error instead.
         EXPECT_EQ(o.config, "");
         EXPECT_TRUE(fs.Set("config"));
       }},
      {"bool alone is true and takes no argument",
       {"--local-media", "false"},
       K::kOk,
       "",
       {"false"},
       [](const Options& o, const FlagSet&) { EXPECT_TRUE(o.local); }},
      {"bool values",
       {"-local-media=T", "--check=False"},
       K::kOk,
       "",
       {},
       [](const Options& o, const FlagSet&) {
         // A bool takes a value only through "=". In "--local-media false" the word is left over
         // as a positional, and the flag becomes true.
         EXPECT_TRUE(o.local);
         EXPECT_FALSE(o.check);
       }},
      {"later repetition wins",
       {"-port", "1", "-port", "2"},
       K::kOk,
       "",
       {},
       [](const Options& o, const FlagSet&) { EXPECT_EQ(o.port, 2); }},
      {"hex", {"-port=0x1F"}, K::kOk, "", {}, [](const Options& o, const FlagSet&) { EXPECT_EQ(o.port, 31); }},
      {"octal", {"-port=017"}, K::kOk, "", {}, [](const Options& o, const FlagSet&) { EXPECT_EQ(o.port, 15); }},
      {"underscores",
       {"-port=1_000"},
       K::kOk,
       "",
       {},
       [](const Options& o, const FlagSet&) { EXPECT_EQ(o.port, 1000); }},
      {"int64 minimum",
       {"-port=-9223372036854775808"},
       K::kOk,
       "",
       {},
       [](const Options& o, const FlagSet&) { EXPECT_EQ(o.port, INT64_MIN); }},
      {"stops at first positional",
       {"-check", "run", "-port", "9"},
       K::kOk,
       "",
       {"run", "-port", "9"},
       [](const Options& o, const FlagSet&) { EXPECT_EQ(o.port, 5002); }},
      {"double dash ends options", {"-check", "--", "-port"}, K::kOk, "", {"-port"}, nullptr},
      {"single dash is positional", {"-", "x"}, K::kOk, "", {"-", "x"}, nullptr},

      {"help short", {"-h"}, K::kHelp, "flag: help requested", {}, nullptr},
      {"help long", {"--help"}, K::kHelp, "flag: help requested", {}, nullptr},
      {"help after options", {"-check", "-help=x"}, K::kHelp, "flag: help requested", {}, nullptr},
      {"unknown", {"--x"}, K::kError, "flag provided but not defined: -x", {}, nullptr},
      {"missing value", {"-config"}, K::kError, "flag needs an argument: -config", {}, nullptr},
      {"bad int", {"-port", "abc"}, K::kError, "invalid value \"abc\" for flag -port: parse error", {}, nullptr},
      {"bad underscore", {"-port=1__0"}, K::kError, "invalid value \"1__0\" for flag -port: parse error", {}, nullptr},
      {"fraction", {"-port=1.5"}, K::kError, "invalid value \"1.5\" for flag -port: parse error", {}, nullptr},
      {"int out of range",
       {"-port=9223372036854775808"},
       K::kError,
       "invalid value \"9223372036854775808\" for flag -port: value out of range",
       {},
       nullptr},
      {"bad bool",
       {"--local-media=yes"},
       K::kError,
       "invalid boolean value \"yes\" for -local-media: parse error",
       {},
       nullptr},
      {"triple dash", {"---check"}, K::kError, "bad flag syntax: ---check", {}, nullptr},
      {"empty name", {"-=x"}, K::kError, "bad flag syntax: -=x", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing changes both objects, so each case starts with new ones.
    Options o;
    FlagSet fs("prog");
    Define(fs, o);
    // Parse expects the arguments without the program name, while ParseOrExit takes it as argv[0].
    FlagSet::Outcome out = fs.Parse(c.argv);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.error, c.error);
    // The leftover arguments are compared only after a successful parse.
    if (c.kind == K::kOk) {
      EXPECT_EQ(out.args, c.args);
    }
    if (c.check) c.check(o, fs);
  }
}

TEST(FlagSet, UsageLikePrintDefaults) {
  Options o;
  FlagSet fs("tidewell-stream-server");
  Define(fs, o);
  bool v = false;
  // A one-letter bool gets its description on the same line after a tab. A line break in the
  // description continues on an indented line.
  fs.Bool("v", &v, "verbose\nsecond line");
  // Flags are listed by name, not in the order Define adds them. Without a backquoted word the
  // value is shown by its type, string or int, and a bool shows none. String defaults are quoted,
  // so config shows (default "default.json") and port shows (default 5002).
  EXPECT_EQ(fs.Usage(),
            "Usage of tidewell-stream-server:\n"
            "  -account-name string\n"
            "    \tname shown in the account device list\n"
            "  -check\n"
            "    \treport readiness (default true)\n"
            "  -config file\n"
            "    \tconfiguration file (default \"default.json\")\n"
            "  -local-media\n"
            "    \toperator-only stdio media\n"
            "  -port int\n"
            "    \tUDP port (default 5002)\n"
            "  -v\tverbose\n"
            "    \tsecond line\n");
}

// Runs ParseOrExit in a child; its standard output and error go to files that the test reads afterwards.
TEST(FlagSet, ParseOrExitStatusesAndStreams) {
  struct Case {
    Args argv;
    int status;
    std::string out_start, err_start;
  };
  // Help that was asked for goes to standard output with status 0. A mistake goes to standard
  // error with status 2, the message first and the usage text after it.
  const std::vector<Case> cases = {
      {{"-h"}, 0, "Usage of prog:\n", ""},
      {{"--help"}, 0, "Usage of prog:\n", ""},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of prog:\n"},
      {{"-config"}, 2, "", "flag needs an argument: -config\nUsage of prog:\n"},
  };
  // The process id keeps runs that share a temporary directory from using the same files.
  const std::string base = ::testing::TempDir() + "tw_flags_" + std::to_string(::getpid());
  const std::string out_path = base + ".out", err_path = base + ".err";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    // The block runs in a child process, so redirecting the streams there leaves the test's own
    // output alone. ParseOrExit should not return for these arguments. If it does, exit status 42
    // matches none of the expected codes and the case fails.
    EXPECT_EXIT(
        {
          std::freopen(out_path.c_str(), "w", stdout);
          std::freopen(err_path.c_str(), "w", stderr);
          Options o;
          FlagSet fs("prog");
          Define(fs, o);
          std::vector<std::string> args = {"prog"};
          args.insert(args.end(), c.argv.begin(), c.argv.end());
          std::vector<char*> argv;
          for (auto& a : args) argv.push_back(a.data());
          fs.ParseOrExit(static_cast<int>(argv.size()), argv.data());
          std::exit(42);
        },
        ::testing::ExitedWithCode(c.status), "");
    // Returns an empty string when the file cannot be opened.
    auto slurp = [](const char* path) {
      std::string s;
      if (FILE* f = std::fopen(path, "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
      }
      return s;
    };
    const std::string out = slurp(out_path.c_str()), err = slurp(err_path.c_str());
    // An empty expected start means that the stream must have received nothing at all.
    if (c.out_start.empty()) {
      EXPECT_EQ(out, "");
    } else {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // prefix test.
      EXPECT_EQ(out.rfind(c.out_start, 0), 0u) << out;
      // Finding the port entry shows that the option list was printed, not just the heading.
      EXPECT_NE(out.find("  -port int\n"), std::string::npos);
    }
    if (c.err_start.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.err_start, 0), 0u) << err;
      EXPECT_NE(err.find("  -port int\n"), std::string::npos);
    }
  }
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
}

TEST(FlagSet, ParseOrExitReturnsPositionals) {
  Options o;
  FlagSet fs("prog");
  Define(fs, o);
  // Named strings provide the writable storage that a char* argv needs. The call skips a0, reads
  // "0" as false for check, and returns "rest".
  std::string a0 = "prog", a1 = "--check=0", a2 = "rest";
  char* argv[] = {a0.data(), a1.data(), a2.data()};
  EXPECT_EQ(fs.ParseOrExit(3, argv), Args{"rest"});
  EXPECT_FALSE(o.check);
}

}  // namespace
}  // namespace tw::base
