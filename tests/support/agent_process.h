// Runs the real tidewell-stream-server binary with pipes, for end-to-end tests: write request and control
// lines, read its output lines with a time limit, and make sure nothing outlives the test.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"
#include "base/line_reader.h"
#include "base/process.h"

namespace tw::test {

class AgentProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // added to (or replacing in) the current environment
    std::string binary;             // default: TW_BIN_DIR/tidewell-stream-server
    bool captureStderr = true;
  };
  static base::Result<std::unique_ptr<AgentProcess>> Start(Options opts);
  // From now on every child started here gets SIGKILL when the thread that started it ends
  // (PR_SET_PDEATHSIG), so that none outlives a test process that crashed or was killed. Only for suites that
  // start their children from threads that live as long as the children (gtest's main thread).
  static void KillChildrenWithStarter();
  ~AgentProcess();

  base::Error WriteLine(const std::string& line);
  base::Error Send(const nlohmann::json& msg) { return WriteLine(msg.dump()); }
  void CloseStdin();
  // The next output line, or an error when none comes within the limit (or the output ended: kErrEOF).
  base::Result<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
  base::Result<nlohmann::json> ReadJSON(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit; nullopt when the process is still running after the limit.
  std::optional<base::ExitStatus> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Signal(int sig);
  std::string Stderr();  // what the agent wrote on standard error so far (after exit: all of it)
  // Waits until standard error holds `text` at least `times` times.
  bool WaitStderr(const std::string& text, size_t times, std::chrono::milliseconds limit);
  int pid() const { return proc_->pid(); }

 private:
  AgentProcess() = default;
  std::unique_ptr<base::Process> proc_;
  base::UniqueFd in_;
  base::UniqueFd out_;
  std::unique_ptr<base::FdStream> outStream_;
  std::unique_ptr<base::LineReader> lines_;
  base::UniqueFd errFile_;
};

// The current environment with `extra`'s entries added, replacing those of the same name.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra);

// A JSON configuration file in a fresh temporary directory (removed with the object).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content, int mode = 0600) const;

 private:
  std::string path_;
};

// A UDP port, free on every local address at the time of the call, for a test to configure (a program
// under test binds it later). It lies below the system's ephemeral range, so no bind to port 0 by any
// process can take it in the meantime, and it stays claimed by this process until it exits (a TCP socket
// bound to the same number), so concurrent tests never draw the same one. Ephemeral when that range
// leaves no room below it.
uint16_t FreeUdpPort();

}  // namespace tw::test
