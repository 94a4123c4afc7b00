// Command line options in the style of Go's flag package, so that every program of the package reads its
// options the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tw::base {

// Options start with one or two dashes: "--name=value", "-name=value" and "-name value" all work. A boolean
// option alone means true, takes "=value" with true/false/1/0/t/f/T/F/TRUE/FALSE/True/False, and never
// consumes the next argument; any other option takes the next argument even when it starts with a dash.
// Parsing stops at the first non-option argument ("-" counts as one) or after "--"; the rest are positional.
// Unless defined as options, "-h" and "-help" (either dash form) ask for the usage. A later repetition of an
// option overrides an earlier one.
class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // *dst holds the default and receives the value. Defining a name twice is a programming error (aborts).
  void String(std::string name, std::string* dst, std::string help);
  void Bool(std::string name, bool* dst, std::string help);
  // Decimal, or with a 0x/0o/0b/0 prefix; '_' may separate digits.
  void Int(std::string name, int64_t* dst, std::string help);

  struct Outcome {
    enum Kind { kOk, kHelp, kError } kind = kOk;
    std::string error;              // kError: the message, e.g. "flag provided but not defined: -x"
    std::vector<std::string> args;  // kOk: the positional arguments
  };
  // argv without the program name. Stores values as it goes; prints nothing and never exits.
  Outcome Parse(const std::vector<std::string>& argv);

  // "Usage of <program>:" and then every option sorted by name with its type, help text and non-zero
  // default, one block per option as Go's PrintDefaults writes it.
  std::string Usage() const;

  // Parses argv[1..argc). On a help request prints the usage on standard output and exits 0; on an error
  // prints the message and the usage on standard error and exits 2. Returns the positional arguments.
  std::vector<std::string> ParseOrExit(int argc, char** argv);

  // True when the option was given on the command line.
  bool Set(const std::string& name) const { return set_.count(name) > 0; }

 private:
  struct Flag {
    enum Type { kString, kBool, kInt } type;
    void* dst;
    std::string help;
    std::string def;  // the default in text form
  };
  void Define(std::string name, Flag flag);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name for the usage
  std::set<std::string> set_;
};

}  // namespace tw::base
