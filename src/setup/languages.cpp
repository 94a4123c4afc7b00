/*
 * Turns an embedded JSON table of setup page texts into a map from locale code to texts, and picks
 * the locale code for a visitor from an explicit choice or an Accept-Language header. The two
 * halves do not call each other: setupCatalogue decodes the table on first use and keeps it, while
 * setupLanguage passes each tag to supportedSetupLanguage and works on codes only. They meet in
 * kSetupLocales, which says which locales the table must hold and which tags match exactly. A
 * table that does not agree with that list and kSetupMessageKeys ends the process, whereas bad
 * language input merely falls back to "en".
 */
#include "setup/languages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::setup {

namespace {

// The texts of the setup page. English names the product "Solvane Host"; the translations say the same.
constexpr std::string_view kCatalogueJSON = R"json({
"en": {
  "title": "Install Solvane Host",
  "installed": "Solvane Host is installed",
  "intro": "Install Solvane Host on the computer you want to reach remotely.",
  "package": "Package",
  "files": "files",
  "bytes": "bytes",
  "location": "Install location",
  "fingerprint": "Package fingerprint (SHA-256)",
  "trust": "Install only packages from a source you trust. Setup verifies every file against the package manifest; it does not verify a publisher signature.",
  "confirm": "Install this package on this computer",
  "install": "Install host",
  "done": "The complete package was copied and verified. Solvane Host is not running yet.",
  "open": "To sign in and start sharing, open this launcher from your file manager:",
  "permissions": "Your operating system may ask you to approve screen recording and input access. Keep the launcher open while you share this computer.",
  "failed": "Installation did not complete",
  "preserved": "Existing versions and any incomplete copy were preserved. Close setup and inspect the package before you try again.",
  "footer": "Setup does not enable automatic start or change system settings. Close the setup command when you are finished.",
  "language": "Language",
  "apply": "Apply"
},
"ru": {
  "title": "Установка Solvane Host",
  "installed": "Solvane Host установлен",
  "intro": "Установите Solvane Host на компьютер, к которому нужен удалённый доступ.",
  "package": "Пакет",
  "files": "файлов",
  "bytes": "байт",
  "location": "Папка установки",
  "fingerprint": "Отпечаток пакета (SHA-256)",
  "trust": "Устанавливайте пакеты только из надёжного источника. Программа установки проверяет каждый файл по манифесту пакета, но не проверяет подпись издателя.",
  "confirm": "Установить этот пакет на этот компьютер",
  "install": "Установить",
  "done": "Пакет полностью скопирован и проверен. Solvane Host ещё не запущен.",
  "open": "Чтобы войти и начать общий доступ, откройте этот файл запуска в файловом менеджере:",
  "permissions": "Операционная система может попросить разрешить запись экрана и управление вводом. Не закрывайте программу запуска, пока компьютер доступен удалённо.",
  "failed": "Установка не завершена",
  "preserved": "Существующие версии и незавершённая копия сохранены. Закройте программу установки и проверьте пакет перед повторной попыткой.",
  "footer": "Программа установки не включает автозапуск и не меняет системные настройки. Закройте её, когда закончите.",
  "language": "Язык",
  "apply": "Применить"
},
"es": {
  "title": "Instalar Solvane Host",
  "installed": "Solvane Host está instalado",
  "intro": "Instale Solvane Host en el equipo al que quiere acceder de forma remota.",
  "package": "Paquete",
  "files": "archivos",
  "bytes": "bytes",
  "location": "Ubicación de instalación",
  "fingerprint": "Huella del paquete (SHA-256)",
  "trust": "Instale solo paquetes de una fuente de confianza. El instalador verifica cada archivo con el manifiesto del paquete; no verifica la firma del editor.",
  "confirm": "Instalar este paquete en este equipo",
  "install": "Instalar host",
  "done": "El paquete completo se copió y se verificó. Solvane Host todavía no se está ejecutando.",
  "open": "Para iniciar sesión y empezar a compartir, abra este lanzador desde el administrador de archivos:",
  "permissions": "El sistema operativo puede pedirle que apruebe la grabación de pantalla y el acceso a la entrada. Mantenga el lanzador abierto mientras comparte.",
  "failed": "La instalación no se completó",
  "preserved": "Se conservaron las versiones existentes y cualquier copia incompleta. Cierre el instalador e inspeccione el paquete antes de volver a intentarlo.",
  "footer": "El instalador no activa el inicio automático ni cambia la configuración del sistema. Cierre el comando de instalación al terminar.",
  "language": "Idioma",
  "apply": "Aplicar"
},
"pt-BR": {
  "title": "Instalar o Solvane Host",
  "installed": "O Solvane Host está instalado",
  "intro": "Instale o Solvane Host no computador que você quer acessar remotamente.",
  "package": "Pacote",
  "files": "arquivos",
  "bytes": "bytes",
  "location": "Local de instalação",
  "fingerprint": "Impressão digital do pacote (SHA-256)",
  "trust": "Instale apenas pacotes de uma fonte confiável. O instalador verifica cada arquivo com o manifesto do pacote; ele não verifica a assinatura do editor.",
  "confirm": "Instalar este pacote neste computador",
  "install": "Instalar host",
  "done": "O pacote completo foi copiado e verificado. O Solvane Host ainda não está em execução.",
  "open": "Para entrar e começar a compartilhar, abra este inicializador no gerenciador de arquivos:",
  "permissions": "O sistema operacional pode pedir que você aprove a gravação de tela e o acesso à entrada. Mantenha o inicializador aberto enquanto compartilha.",
  "failed": "A instalação não foi concluída",
  "preserved": "As versões existentes e qualquer cópia incompleta foram preservadas. Feche o instalador e verifique o pacote antes de tentar de novo.",
  "footer": "O instalador não ativa a inicialização automática nem altera as configurações do sistema. Feche o comando de instalação quando terminar.",
  "language": "Idioma",
  "apply": "Aplicar"
},
"de": {
  "title": "Solvane Host installieren",
  "installed": "Solvane Host ist installiert",
  "intro": "Installieren Sie Solvane Host auf dem Computer, den Sie aus der Ferne erreichen möchten.",
  "package": "Paket",
  "files": "Dateien",
  "bytes": "Bytes",
  "location": "Installationsort",
  "fingerprint": "Paket-Fingerabdruck (SHA-256)",
  "trust": "Installieren Sie nur Pakete aus einer vertrauenswürdigen Quelle. Setup prüft jede Datei anhand des Paketmanifests, aber keine Signatur des Herausgebers.",
  "confirm": "Dieses Paket auf diesem Computer installieren",
  "install": "Host installieren",
  "done": "Das vollständige Paket wurde kopiert und geprüft. Solvane Host läuft noch nicht.",
  "open": "Öffnen Sie zum Anmelden und Freigeben diesen Starter im Dateimanager:",
  "permissions": "Das Betriebssystem fragt eventuell nach der Freigabe von Bildschirmaufnahme und Eingabezugriff. Lassen Sie den Starter geöffnet, solange Sie freigeben.",
  "failed": "Die Installation wurde nicht abgeschlossen",
  "preserved": "Vorhandene Versionen und eine unvollständige Kopie wurden beibehalten. Schließen Sie Setup und prüfen Sie das Paket, bevor Sie es erneut versuchen.",
  "footer": "Setup aktiviert keinen automatischen Start und ändert keine Systemeinstellungen. Schließen Sie den Setup-Befehl, wenn Sie fertig sind.",
  "language": "Sprache",
  "apply": "Übernehmen"
},
"fr": {
  "title": "Installer Solvane Host",
  "installed": "Solvane Host est installé",
  "intro": "Installez Solvane Host sur l’ordinateur auquel vous voulez accéder à distance.",
  "package": "Paquet",
  "files": "fichiers",
  "bytes": "octets",
  "location": "Emplacement d’installation",
  "fingerprint": "Empreinte du paquet (SHA-256)",
  "trust": "N’installez que des paquets provenant d’une source de confiance. L’installation vérifie chaque fichier d’après le manifeste du paquet ; elle ne vérifie pas la signature de l’éditeur.",
  "confirm": "Installer ce paquet sur cet ordinateur",
  "install": "Installer l’hôte",
  "done": "Le paquet complet a été copié et vérifié. Solvane Host n’est pas encore lancé.",
  "open": "Pour vous connecter et commencer le partage, ouvrez ce lanceur depuis le gestionnaire de fichiers :",
  "permissions": "Le système d’exploitation peut vous demander d’autoriser l’enregistrement de l’écran et l’accès aux entrées. Laissez le lanceur ouvert pendant le partage.",
  "failed": "L’installation n’a pas abouti",
  "preserved": "Les versions existantes et toute copie incomplète ont été conservées. Fermez l’installation et examinez le paquet avant de réessayer.",
  "footer": "L’installation n’active pas le démarrage automatique et ne modifie pas les paramètres du système. Fermez la commande d’installation une fois terminé.",
  "language": "Langue",
  "apply": "Appliquer"
},
"zh-Hans": {
  "title": "安装 Solvane Host",
  "installed": "Solvane Host 已安装",
  "intro": "在需要远程访问的计算机上安装 Solvane Host。",
  "package": "软件包",
  "files": "个文件",
  "bytes": "字节",
  "location": "安装位置",
  "fingerprint": "软件包指纹 (SHA-256)",
  "trust": "请只安装来自可信来源的软件包。安装程序会根据软件包清单校验每个文件，但不会校验发布者签名。",
  "confirm": "在这台计算机上安装此软件包",
  "install": "安装主机",
  "done": "完整的软件包已复制并校验。Solvane Host 尚未运行。",
  "open": "要登录并开始共享，请在文件管理器中打开以下启动器：",
  "permissions": "操作系统可能会要求你批准屏幕录制和输入访问权限。共享期间请保持启动器打开。",
  "failed": "安装未完成",
  "preserved": "现有版本和任何未完成的副本均已保留。请关闭安装程序并检查软件包后再重试。",
  "footer": "安装程序不会启用自动启动，也不会更改系统设置。完成后请关闭安装命令。",
  "language": "语言",
  "apply": "应用"
},
"ja": {
  "title": "Solvane Host のインストール",
  "installed": "Solvane Host がインストールされました",
  "intro": "リモートで接続したいコンピューターに Solvane Host をインストールします。",
  "package": "パッケージ",
  "files": "ファイル",
  "bytes": "バイト",
  "location": "インストール先",
  "fingerprint": "パッケージのフィンガープリント (SHA-256)",
  "trust": "信頼できる提供元のパッケージだけをインストールしてください。セットアップはパッケージのマニフェストですべてのファイルを検証しますが、発行元の署名は検証しません。",
  "confirm": "このパッケージをこのコンピューターにインストールする",
  "install": "ホストをインストール",
  "done": "パッケージ全体がコピーされ、検証されました。Solvane Host はまだ起動していません。",
  "open": "サインインして共有を始めるには、ファイル マネージャーから次のランチャーを開いてください：",
  "permissions": "オペレーティング システムから画面の記録と入力へのアクセスの許可を求められることがあります。共有中はランチャーを開いたままにしてください。",
  "failed": "インストールは完了しませんでした",
  "preserved": "既存のバージョンと不完全なコピーはそのまま残されています。セットアップを閉じ、パッケージを確認してから再試行してください。",
  "footer": "セットアップは自動起動を有効にせず、システム設定も変更しません。終わったらセットアップ コマンドを閉じてください。",
  "language": "言語",
  "apply": "適用"
}
})json";

// Changes only the bytes A to Z, so the result does not depend on the C locale and the bytes of a
// multi-byte UTF-8 character pass through unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a narrower view of the same characters, not a copy, so the caller's buffer must outlive
// the result. Input made only of white space gives an empty view.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps empty pieces and always returns at least one element: "a,,b" gives "a", "" and "b", and an
// empty input gives one empty piece. setupLanguage relies on this when it reads parts[0] without a
// check. The pieces are views into s and are valid only as long as its characters are.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Must not return: decodeCatalogue uses its iterators straight after the checks that call this.
// The text in why is "not a JSON object", a locale code, a code and key such as "de.title", or
// "unexpected locale".
[[noreturn]] void catalogueBroken(const std::string& why) {
  std::fprintf(stderr, "setup message catalogue is broken: %s\n", why.c_str());
  std::abort();
}

// Checks the table in both directions, so that a missing text and a surplus one are both caught.
// Locales and keys are looked up from the two lists, which finds what is missing; comparing the
// sizes finds what the lists do not name.
std::map<std::string, SetupTexts> decodeCatalogue() {
  // The false argument turns parse exceptions off, so malformed JSON comes back as a discarded
  // value and is reported by the next line instead of being thrown.
  nlohmann::json j = nlohmann::json::parse(kCatalogueJSON, nullptr, false);
  if (j.is_discarded() || !j.is_object()) catalogueBroken("not a JSON object");
  std::map<std::string, SetupTexts> out;
  for (const auto& locale : kSetupLocales) {
    auto it = j.find(std::string(locale.Code));
    // The size test rejects additional keys here, because the loop below looks up only the keys in
    // kSetupMessageKeys and would pass over a misspelt or leftover one. A new message therefore
    // has to be added to that list and to every locale together.
    if (it == j.end() || !it->is_object() || it->size() != kSetupMessageKeys.size()) {
      catalogueBroken(std::string(locale.Code));
    }
    SetupTexts texts;
    for (auto key : kSetupMessageKeys) {
      auto k = it->find(std::string(key));
      // An empty translation counts as missing, so a text taken from the finished catalogue is
      // never blank.
      if (k == it->end() || !k->is_string() || k->get<std::string>().empty()) {
        catalogueBroken(std::string(locale.Code) + "." + std::string(key));
      }
      texts[std::string(key)] = k->get<std::string>();
    }
    out[std::string(locale.Code)] = std::move(texts);
  }
  // By now every listed locale has been found, so a different count means that the JSON holds a
  // locale kSetupLocales does not list.
  if (j.size() != kSetupLocales.size()) catalogueBroken("unexpected locale");
  return out;
}

}  // namespace

const std::map<std::string, SetupTexts>& setupCatalogue() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. Later calls return the same map, and a broken table shows up at the first call, not
  // at program start.
  static const std::map<std::string, SetupTexts> catalogue = decodeCatalogue();
  return catalogue;
}

// Maps a language tag to a locale code, or to "" when nothing fits. An exact match, ignoring ASCII
// case and surrounding white space, is tried first and returns the spelling from kSetupLocales, so
// "PT-br" gives "pt-BR". Otherwise the part before the first hyphen decides, so "de-AT" gives
// "de".
std::string supportedSetupLanguage(std::string_view tag) {
  std::string value = lowerASCII(trim(tag));
  for (const auto& locale : kSetupLocales) {
    if (value == lowerASCII(locale.Code)) return std::string(locale.Code);
  }
  // Without a hyphen, find returns npos and substr keeps the whole value. "en_US" therefore stays
  // "en_us", fails the length test below and is not supported.
  std::string primary = value.substr(0, value.find('-'));
  if (primary.size() != 2) return "";
  // The codes returned from here on are written out by hand and not checked against kSetupLocales,
  // so a change to that list may need a matching change here.
  if (primary == "en" || primary == "de" || primary == "es" || primary == "fr" || primary == "ru" || primary == "ja") {
    return primary;
  }
  // Any other Portuguese tag, such as "pt" or "pt-PT", gets the Brazilian texts, the only
  // Portuguese ones in the table.
  if (primary == "pt") return "pt-BR";
  if (primary == "zh") {
    // Chinese is not matched on the primary part alone, because the table has only Simplified
    // texts. "zh-Hans-CN" is accepted by its prefix, while "zh-TW" and "zh-Hant" give "", which
    // lets setupLanguage go on to the visitor's next preference. The hyphen that ends the prefix
    // keeps longer subtags that merely begin with "hans" from matching.
    if (value == "zh" || value == "zh-cn" || value == "zh-sg" || value.rfind("zh-hans-", 0) == 0) return "zh-Hans";
    return "";
  }
  return "";
}

// Always returns a non-empty code. For "it, pt-PT;q=0.8, en;q=0.5" the items are "" at 1, "pt-BR"
// at 0.8 and "en" at 0.5; the unsupported first one is skipped and the result is "pt-BR".
std::string setupLanguage(std::string_view explicitChoice, std::string_view acceptLanguage) {
  // A non-empty explicit choice settles the matter: if it is not supported the answer is "en", and
  // the header is not consulted.
  if (!explicitChoice.empty()) {
    std::string code = supportedSetupLanguage(explicitChoice);
    return code.empty() ? "en" : code;
  }
  // Bounds the splitting and sorting done for one header. A value of exactly 4096 bytes is still
  // parsed; a longer one is ignored as a whole, not cut short.
  if (acceptLanguage.size() > 4096) return "en";
  struct Item {
    std::string code;
    double quality;
  };
  std::vector<Item> items;
  for (std::string_view item : split(acceptLanguage, ',')) {
    std::vector<std::string_view> parts = split(item, ';');
    // An item without a q parameter has full weight.
    double quality = 1;
    // Starts at 1 because parts[0] is the language tag. Parameters other than q are skipped, and
    // if q is repeated the last one counts.
    for (size_t i = 1; i < parts.size(); i++) {
      std::string_view param = trim(parts[i]);
      size_t eq = param.find('=');
      std::string_view name = param.substr(0, eq);
      if (name != "q") continue;
      // strtod needs a terminated string, which a view into the middle of the header is not, hence
      // the copy.
      std::string value(eq == std::string_view::npos ? std::string_view() : trim(param.substr(eq + 1)));
      char* end = nullptr;
      double q = value.empty() ? NAN : std::strtod(value.c_str(), &end);
      // The whole value must be a number from 0 to 1. Text left over after the number, as in
      // "0.5x", an empty value, or one out of range such as "2" sets the weight to 0, which drops
      // the item below. NaN needs its own test because both range comparisons are false for it.
      // The empty test comes first since end is still null in that case.
      if (value.empty() || end != value.c_str() + value.size() || std::isnan(q) || q < 0 || q > 1) q = 0;
      quality = q;
    }
    // A weight of 0 excludes the language altogether. Unsupported tags are stored with an empty
    // code and passed over in the final loop.
    if (quality > 0) items.push_back({supportedSetupLanguage(parts[0]), quality});
  }
  // The sort has to be stable so that items of equal weight keep their order in the header:
  // "fr;q=0.5, de;q=0.9, es;q=0.9" yields "de", not "es".
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.quality > b.quality; });
  for (const auto& item : items) {
    if (!item.code.empty()) return item.code;
  }
  // Reached when no item has both a positive weight and a supported tag. An empty header also ends
  // here, since it splits into one empty tag.
  return "en";
}

}  // namespace tw::setup
