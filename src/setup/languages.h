// The setup page's eight languages: the locale list, the embedded message catalogue and the choice of
// language from an explicit selection or the browser's Accept-Language header.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace tw::setup {

struct setupLocale {
  std::string_view Code;
  std::string_view Name;
};

// In the order the language selector lists them.
inline constexpr std::array<setupLocale, 8> kSetupLocales = {{
    {"en", "English"},
    {"ru", "Русский"},
    {"es", "Español"},
    {"pt-BR", "Português (Brasil)"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"zh-Hans", "简体中文"},
    {"ja", "日本語"},
}};

// The 19 message keys every locale of the catalogue carries.
inline constexpr std::array<std::string_view, 19> kSetupMessageKeys = {
    "title",       "installed", "intro",   "package",  "files", "bytes", "location",
    "fingerprint", "trust",     "confirm", "install",  "done",  "open",  "permissions",
    "failed",      "preserved", "footer",  "language", "apply",
};

using SetupTexts = std::map<std::string, std::string>;  // message key -> text

// The catalogue, decoded from the embedded JSON on first use (the program calls it at start-up). A catalogue
// that does not decode, or a locale without exactly the 19 keys, ends the program: it is part of the build.
const std::map<std::string, SetupTexts>& setupCatalogue();

// One language tag mapped to a locale code, or empty when none of the eight fits.
std::string supportedSetupLanguage(std::string_view tag);

// The page's language: an explicit choice wins (English when it is unsupported); else the best supported
// range of the Accept-Language value by quality; else English.
std::string setupLanguage(std::string_view explicitChoice, std::string_view acceptLanguage);

}  // namespace tw::setup
