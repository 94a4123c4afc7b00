// The command-line option parser over arbitrary arguments (the input split at NUL bytes). Besides crashes
// it checks that the positional arguments are the tail of the command line, that options not given keep
// their defaults, that parsing is repeatable, and that every value taken reads back the same when given
// again as "--name=value".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Options {
  std::string name = "default";
  std::string listen = "127.0.0.1:8443";
  bool verbose = false;
  bool yes = true;
  int64_t port = 8443;
  int64_t count = 0;
};

void define(tw::base::FlagSet& fs, Options& o) {
  fs.String("name", &o.name, "a name");
  fs.String("listen", &o.listen, "an address");
  fs.Bool("verbose", &o.verbose, "more output");
  fs.Bool("yes", &o.yes, "assume yes");
  fs.Int("port", &o.port, "a port");
  fs.Int("n", &o.count, "a count");
}

bool same(const Options& a, const Options& b) {
  return a.name == b.name && a.listen == b.listen && a.verbose == b.verbose && a.yes == b.yes &&
         a.port == b.port && a.count == b.count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> argv;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (argv.size() < 64) {
    size_t nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }

  Options o;
  tw::base::FlagSet fs("fuzz");
  define(fs, o);
  auto out = fs.Parse(argv);
  (void)fs.Usage();

  Options o2;
  tw::base::FlagSet fs2("fuzz");
  define(fs2, o2);
  auto out2 = fs2.Parse(argv);
  check(out.kind == out2.kind && out.error == out2.error && out.args == out2.args && same(o, o2));
  if (out.kind == tw::base::FlagSet::Outcome::kError) check(!out.error.empty());
  if (out.kind != tw::base::FlagSet::Outcome::kOk) return 0;

  check(out.args.size() <= argv.size());
  check(std::equal(out.args.begin(), out.args.end(), argv.end() - static_cast<std::ptrdiff_t>(out.args.size())));
  const Options defaults;
  if (!fs.Set("name")) check(o.name == defaults.name);
  if (!fs.Set("listen")) check(o.listen == defaults.listen);
  if (!fs.Set("verbose")) check(o.verbose == defaults.verbose);
  if (!fs.Set("yes")) check(o.yes == defaults.yes);
  if (!fs.Set("port")) check(o.port == defaults.port);
  if (!fs.Set("n")) check(o.count == defaults.count);

  // What was taken, given again in the "=" form, reads back the same.
  Options o3;
  tw::base::FlagSet fs3("fuzz");
  define(fs3, o3);
  auto out3 = fs3.Parse({"--name=" + o.name, "-listen=" + o.listen, "--verbose=" + std::string(o.verbose ? "true" : "false"),
                         "--yes=" + std::string(o.yes ? "1" : "0"), "--port=" + std::to_string(o.port),
                         "-n=" + std::to_string(o.count), "--", "tail"});
  check(out3.kind == tw::base::FlagSet::Outcome::kOk && out3.args == std::vector<std::string>{"tail"} && same(o, o3));
  return 0;
}
