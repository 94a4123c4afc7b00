/*
 * Runs the xclip program as a child process for each clipboard operation, passing text through
 * files in the test's temporary directory. Reads run to completion and can be polled; a copy
 * leaves its process running, and that process being alive stands for owning the clipboard.
 */
#include "support/xclip.h"

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/io.h"

namespace tw::test {

using namespace std::chrono_literals;

std::optional<std::string> Xclip::read(const std::string& target) {
  // A file, unlike a pipe, cannot fill up and stall xclip while Wait blocks here with nobody
  // reading. O_TRUNC clears what an earlier, longer read left.
  const std::string outPath = dir_.path() + "/xclip-out";
  base::UniqueFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::ProcessSpec spec;
  spec.path = *base::LookPath("timeout");
  spec.args = {"10", "xclip", "-o", "-selection", "clipboard", "-t", target};
  spec.out = base::ProcessSpec::Stdio::kFd;
  spec.out_fd = out.get();
  spec.env = env();
  auto p = base::Process::Spawn(spec);
  // timeout exits nonzero when its 10 seconds run out, so a stalled read also gives nullopt.
  if (!p.ok() || !(*p)->Wait().Success()) return std::nullopt;
  std::ifstream f(outPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool Xclip::waitFor(const std::string& want, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // nullopt equals no string, so a failed read is simply tried again.
    if (read() == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Xclip::own(const std::string& text) {
  const std::string inPath = dir_.Write("xclip-in", text);
  base::UniqueFd in(::open(inPath.c_str(), O_RDONLY | O_CLOEXEC));
  base::ProcessSpec spec;
  spec.path = *base::LookPath("xclip");
  spec.args = {"-i", "-quiet", "-selection", "clipboard"};
  spec.in = base::ProcessSpec::Stdio::kFd;
  spec.in_fd = in.get();
  spec.env = env();
  auto p = base::Process::Spawn(spec);
  if (!p.ok()) return false;
  owners_.push_back(std::move(*p));
  return true;
}

// False before any own(), so waitLost then reports a loss at its first check.
bool Xclip::stillOwns() { return !owners_.empty() && !owners_.back()->TryWait(); }

bool Xclip::waitLost(std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!stillOwns()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// timeout looks xclip up in PATH, so the child needs it beside DISPLAY.
std::vector<std::string> Xclip::env() const {
  const char* path = std::getenv("PATH");
  return {"DISPLAY=" + display_, "PATH=" + std::string(path ? path : "/usr/bin:/bin")};
}

}  // namespace tw::test
