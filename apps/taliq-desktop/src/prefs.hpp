#pragma once
// The program's configuration directory, its small settings file (key = value lines; today
// only the colour theme), where the vendor calibration database "usbOTDR.db" is found, and
// the import of a user copy of it from the vendor's application package (a zip archive) or
// from the database file itself. Free functions without state: every call reads the
// environment and the file system afresh. Meant for the UI thread; none ends the program.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace taliq_desktop::prefs {

// Ordered by the bytes of the key; entries the program does not use are carried along.
using Settings = std::map<std::string, std::string>;

// $XDG_CONFIG_HOME/taliq whenever that variable is set (even empty or relative), else
// $HOME/.config/taliq, else "taliq" relative to the working directory.
[[nodiscard]] std::filesystem::path config_dir();

// The settings file's entries; a file that is missing, unreadable or not UTF-8 reads as empty.
[[nodiscard]] Settings load();

// One settings line: key and value around the first "=", each trimmed of Unicode white space.
// Nothing for a line without "=".
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_line(std::string_view line);

// "key = value\n" per entry in key order.
[[nodiscard]] std::string serialize(const Settings& settings);

// Sets one key and rewrites the settings file. The new file replaces the old one only once it
// is completely written, so a failure leaves the earlier file as it was. A failure is logged
// as a warning and not reported otherwise.
void store(std::string_view key, std::string_view value);

// $OTDR_DB when set (unchecked), else the first existing one of the user copy in the
// configuration directory, /etc/taliq/usbOTDR.db and the shared path; else the user copy's
// path. Never fails.
[[nodiscard]] std::filesystem::path database_path();

// share/taliq/usbOTDR.db two levels above the running executable when that file exists,
// else /usr/share/taliq/usbOTDR.db.
[[nodiscard]] std::filesystem::path shared_database_path();

// Copies the database in `chosen` (the file itself, or the entry "assets/usbOTDR.db" when the
// file is a zip archive) to usbOTDR.db in the configuration directory and returns that path.
// Errors are display texts. Only a regular file is read, without waiting ("{path}: not a
// regular file" for a FIFO, a device or a socket); nothing is read on unless the data begins
// with "SQLite format 3". The copy replaces an earlier one only when it is completely written
// and usable: it opens read-only, holds what the controls read and passes the engine's
// integrity check ("not a usable calibration database: {engine's text}" otherwise). On any
// failure an earlier copy stays intact and no temporary file remains. A database (or an
// archive entry that declares a size) beyond 256 MiB is refused at once ("calibration
// database larger than 256 MiB"); the copy goes piece by piece, so memory use does not grow
// with the size.
[[nodiscard]] std::expected<std::filesystem::path, std::string> import_database(
    const std::filesystem::path& chosen);

}  // namespace taliq_desktop::prefs
