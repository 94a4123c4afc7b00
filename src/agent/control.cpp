#include "agent/control.h"

#include <algorithm>

#include "agent/protocol.h"
#include "base/json.h"

namespace tw::agent {

void runControlReader(const base::Ctx& session, base::LineReader& lines, ControlQueue& q,
                      base::Chan<base::Error>& readerErr, size_t maxLine) {
  for (;;) {
    base::Result<Control> c = readControl(lines, maxLine);
    if (!c.ok()) {
      const base::Error& err = c.error();
      // A read cut off because the session is ending (the input was interrupted) is not a bad line.
      if (!base::Is(err, base::kErrEOF) && !session->Cancelled()) readerErr.TrySend(base::Error(kErrBadControlLine));
      session->Cancel();
      break;
    }
    if (!q.Send(*session, std::move(*c))) break;
  }
  q.Close();
}

std::optional<Control> nextControl(const base::Context& session, ControlQueue& q, ControlCursor& cur) {
  Control msg;
  if (cur.pending) {
    msg = std::move(*cur.pending);
    cur.pending.reset();
  } else {
    if (q.Recv(&session, &msg) != base::RecvStatus::kOk) return std::nullopt;
  }
  if (msg.type == ControlType::kPointer && msg.buttons == cur.lastButtons && msg.buttons >= 0 && msg.buttons <= 7) {
    while (auto next = q.TryRecv()) {
      if (next->type == ControlType::kPointer && next->buttons == msg.buttons) {
        msg = std::move(*next);
        continue;
      }
      cur.pending = std::move(*next);
      break;
    }
  }
  return msg;
}

base::Result<ClipboardVerdict> judgeClipboard(const Control& c) {
  if (!base::ValidUTF8(c.text) || c.text.find('\0') != std::string::npos) return kErrClipboardMessage;
  return c.text.size() > desktop::Clipboard::kMaxText ? ClipboardVerdict::kDrop : ClipboardVerdict::kSet;
}

base::Error applyControl(const base::Context& session, desktop::Desktop& d, const Request& req, const Control& c,
                         const std::function<void()>& progress) {
  switch (c.type) {
    case ControlType::kKey:
      return d.Key(c.key, c.down);
    case ControlType::kPing:
    case ControlType::kClose:
      return base::Error();
    case ControlType::kText:
      if (!base::ValidUTF8(c.text) || base::CountCodePoints(c.text) > kMaxTextCodePoints ||
          c.text.find('\0') != std::string::npos) {
        return kErrTextMessage;
      }
      return d.Text(session, c.text, progress);
    case ControlType::kPointer: {
      if (c.buttons < 0 || c.buttons > 31) return kErrPointerButtons;
      auto size = d.Size();
      const int64_t W = req.width, H = req.height;
      int64_t x = std::min(std::max<int64_t>(c.x, 0), W - 1) * size.width / W;
      int64_t y = std::min(std::max<int64_t>(c.y, 0), H - 1) * size.height / H;
      return d.Pointer(static_cast<int>(x), static_cast<int>(y), static_cast<int>(c.buttons));
    }
    // The ICE route takes "ice" before the desktop sees any message, "clipboard" is applied only in a session
    // that asked for it, and the rest has no meaning here.
    case ControlType::kIce:
    case ControlType::kClipboard:
    case ControlType::kStream:
    case ControlType::kUnknown:
      break;
  }
  return kErrUnsupportedControl;
}

void runControlTask(const base::Ctx& session, ControlQueue& q, desktop::Desktop& d, const Request& req,
                    Activity& activity, Output& out, base::Chan<base::Error>& controlErr, base::Signal& done,
                    desktop::Clipboard* clip) {
  ControlCursor cur;
  int64_t inputAck = 0;
  int64_t textAckUnits = 0;
  auto touch = [&] { activity.touch(); };
  for (;;) {
    auto msg = nextControl(*session, q, cur);
    if (!msg) break;
    activity.touch();
    if (req.clipboard && msg->type == ControlType::kClipboard) {
      auto verdict = judgeClipboard(*msg);
      if (!verdict.ok()) {
        controlErr.TrySend(verdict.error());
        session->Cancel();
        break;
      }
      if (*verdict == ClipboardVerdict::kSet && clip) clip->Set(std::move(msg->text));
      continue;
    }
    if (base::Error err = applyControl(*session, d, req, *msg, touch)) {
      // Typing cut short by the session's own end is not a failure of the message.
      bool ended =
          session->Cancelled() && (base::Is(err, base::kErrCanceled) || base::Is(err, base::kErrDeadlineExceeded));
      if (!ended) controlErr.TrySend(err);
      session->Cancel();
      break;
    }
    if (req.diagnostics &&
        (msg->type == ControlType::kPointer || msg->type == ControlType::kKey || msg->type == ControlType::kText)) {
      if (msg->type == ControlType::kText) textAckUnits += static_cast<int64_t>(base::CountUTF16Units(msg->text));
      inputAck++;
      if (base::Error err = out.emit(nlohmann::json{{"inputAck", inputAck}, {"textAckUnits", textAckUnits}})) {
        controlErr.TrySend(err);
        session->Cancel();
        break;
      }
    }
    if (msg->type == ControlType::kPointer) cur.lastButtons = msg->buttons;
    if (msg->type == ControlType::kClose) {
      session->Cancel();
      break;
    }
  }
  done.Fire();
}

}  // namespace tw::agent
