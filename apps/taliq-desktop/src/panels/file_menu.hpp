#pragma once
// The four file buttons at the right end of the trace view's header row and their actions:
// open a SOR file, save the trace on screen as SOR, export it as CSV, write its PDF report.
// Each runs on the UI thread in the frame it was clicked; a dialog blocks that frame.

namespace taliq_desktop {

class App;
namespace ui {
class Context;
}

// "Open…", "Save SOR…", "Export CSV…" and "PDF report…", the last one rightmost, aligned to
// the right end of the current row.
void file_menu(App& app, ui::Context& context);

// The width the four buttons take at the right end of the row, with the spacing before the
// leftmost one, in the current font.
[[nodiscard]] float file_menu_width();

}  // namespace taliq_desktop
