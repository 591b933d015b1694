#pragma once
// The "Settings" window: the colour theme (kept in the settings file) and the calibration
// database path, typed, imported from the vendor's package or a database file, or reset to
// the default search's result. UI thread, once per frame while `show_settings` is set.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

void settings_window(App& app, ui::Context& context);

// The row with "Import from vendor APK…" and "Default". The import's file dialog and copy
// run on the UI thread and hold up drawing while they last.
void database_import_row(App& app, ui::Context& context);

}  // namespace taliq_desktop
