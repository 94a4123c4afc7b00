// xclip as another application of an X display's CLIPBOARD: reading runs it to its end (bounded by
// `timeout`); owning keeps it in the foreground (-quiet) serving the text until someone else takes the
// clipboard or the test ends.
//
//   Xclip x(xvfb->display(), dir);
//   ASSERT_TRUE(x.own("copied"));
//   EXPECT_TRUE(x.waitFor("pasted"));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/agent_process.h"

namespace tw::test {

class Xclip {
 public:
  Xclip(const std::string& display, const TempDir& dir) : display_(display), dir_(dir) {}

  // The clipboard's text as the target type asks, or nullopt when xclip finds none.
  std::optional<std::string> read(const std::string& target = "UTF8_STRING");
  // Waits until the clipboard holds want (another client's conversion may still be on its way).
  // Generous: a mebibyte served by an agent under ThreadSanitizer takes a while to read.
  bool waitFor(const std::string& want, std::chrono::seconds within = std::chrono::seconds(60));
  // Takes the clipboard with text, served by an xclip that runs until it loses it (or the test ends).
  bool own(const std::string& text);
  // Whether the xclip of the last own() still holds the clipboard (it exits when it loses it).
  bool stillOwns();
  // Waits until the xclip of the last own() has lost the clipboard (another client took it).
  bool waitLost(std::chrono::seconds within = std::chrono::seconds(60));

 private:
  std::vector<std::string> env() const;
  std::string display_;
  const TempDir& dir_;
  std::vector<std::unique_ptr<base::Process>> owners_;
};

}  // namespace tw::test
