#pragma once
// Native file dialogs for opening and saving: the desktop portal's FileChooser over D-Bus,
// and the zenity program where no portal answers. A dialog blocks the calling thread (the
// UI thread) until the user closes it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taliq_desktop::ui {

// A file-type filter: a name and its extensions without the dot ({"SOR", {"sor", "SOR"}}).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  enum class Mode { open, save };
  Mode mode = Mode::open;
  std::string title;
  std::vector<FileFilter> filters;  // the first one is selected
  std::string proposed_name;        // save dialogs only; empty for none
  std::string parent_window;        // "x11:<hex window id>", or empty (Wayland, or unknown)
};

// Why a back end could not show its dialog (no session bus, no portal, no zenity).
struct DialogUnavailable {
  std::string reason;
};

// The chosen file, or nothing when the user cancelled.
using DialogResult = std::expected<std::optional<std::filesystem::path>, DialogUnavailable>;

// Shows the dialog through the portal, else through zenity. Nothing when the user cancelled
// or neither could show a dialog (then a warning is logged). UI thread.
[[nodiscard]] std::optional<std::filesystem::path> run_file_dialog(const FileDialog& dialog);

// The portal's FileChooser (OpenFile or SaveFile) on the session bus, waiting for the
// Response of the request; unavailable when the bus or the portal does not answer the call.
[[nodiscard]] DialogResult portal_file_dialog(const FileDialog& dialog);

// `zenity --file-selection`, found on PATH and started without a shell; its standard output
// is the path. Exit status 1 is a cancel; unavailable when zenity cannot be started.
[[nodiscard]] DialogResult zenity_file_dialog(const FileDialog& dialog);

// The argument vector zenity is started with (without the program name).
[[nodiscard]] std::vector<std::string> zenity_arguments(const FileDialog& dialog);

// The local path of a "file://" URI ("file:///home/a%20b.sor" gives "/home/a b.sor");
// percent escapes may give any bytes but NUL. Nothing for another scheme, a remote host, a
// malformed escape or an escaped NUL.
[[nodiscard]] std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

}  // namespace taliq_desktop::ui
