// The X clipboard shared with a viewer: the CLIPBOARD selection, on a connection and thread of its own.
//
// Set: the agent takes the CLIPBOARD selection with the viewer's text (timestamped through a property change
// on its own window, as ICCCM asks) and serves it as UTF8_STRING, TEXT, STRING (Latin-1, '?' for what Latin-1
// lacks) and TARGETS. A text too large for one property change is refused (no INCR); with BIG-REQUESTS that
// limit is far above Clipboard::kMaxText. PRIMARY is left alone: it is the remote person's highlighted text,
// and taking it would clear that highlight on every copy in the viewer.
//
// Watch: XFixes reports every change of the CLIPBOARD owner. When another client takes it, the text is asked
// for as UTF8_STRING (STRING when that fails), read whole or in INCR chunks, checked (valid UTF-8, at most
// kMaxText bytes) and handed to onChange. In a window session only owners of the selected window's connection
// (the XID's client part) are read, so the viewer hears the shared application and nothing else.
//
// Threads: the clipboard's thread alone uses its connection; Set hands text over through a mutex and an
// eventfd, Close stops the thread through the same eventfd.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/io.h"
#include "desktop/desktop.h"

namespace tw::desktop {

class XConnection;

// Latin-1 (ICCCM STRING) to UTF-8, and UTF-8 to Latin-1 with '?' for characters Latin-1 lacks.
std::string latin1ToUtf8(std::string_view s);
std::string utf8ToLatin1(std::string_view s);

class X11Clipboard final : public Clipboard {
 public:
  // onlyClient: when set, only owners whose XID has this client part are read (a window session).
  static base::Result<std::unique_ptr<X11Clipboard>> Open(const std::string& display,
                                                          std::optional<uint32_t> onlyClient, OnChange onChange);
  ~X11Clipboard() override;

  void Set(std::string text) override;
  void Close() override;

 private:
  X11Clipboard(std::unique_ptr<XConnection> conn, std::optional<uint32_t> onlyClient, OnChange onChange);
  void Run();

  std::unique_ptr<XConnection> conn_;
  std::optional<uint32_t> onlyClient_;
  OnChange onChange_;
  base::UniqueFd wake_;  // eventfd: new text to own, or stop
  std::mutex mu_;
  std::optional<std::string> pending_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tw::desktop
