// The session's line protocol: reading one JSON line into a record, and the records it carries.
#pragma once

#include <string>

#include "agent/control.h"
#include "agent/request.h"
#include "base/error.h"
#include "base/json.h"
#include "base/line_reader.h"

namespace tw::agent {

inline constexpr base::Kind kErrLineUnreadable{"control message too large or unreadable"};
inline constexpr base::Kind kErrLineTooLarge{"control message too large"};
inline constexpr base::Kind kErrLineNotUTF8{"control message must be UTF-8"};
inline constexpr size_t kMaxLine = 65536;
// Control lines of a clipboard session: room for the largest clipboard text even with every byte escaped.
inline constexpr size_t kMaxClipboardLine = 8 << 20;

// Reads one line and decodes it into the record registered on dec. A clean end of input is base::kErrEOF.
base::Error readJSON(base::LineReader& lines, const base::RecordDecoder& dec, size_t maxLine = kMaxLine);

// Registers a record's fields on a decoder; decoding updates the record in place (absent keys keep their values).
void bindRequest(base::RecordDecoder& d, Request* r);

// Reads one control line into a fresh record, its "type" text decoded here and nowhere else. Errors as
// readJSON.
base::Result<Control> readControl(base::LineReader& lines, size_t maxLine = kMaxLine);

// A window title as viewers see it: valid UTF-8, no control characters, trimmed, at most 100 code points.
std::string cleanTitle(std::string_view raw);

}  // namespace tw::agent
