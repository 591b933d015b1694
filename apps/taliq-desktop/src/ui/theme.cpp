/*
 * Turns a light or dark flag into colour tables and ImGui style settings, and learns that flag
 * from the desktop over D-Bus. The two tables are fixed per theme, and the styling step blends
 * them into ImGui's colour array. The desktop's preference arrives by two routes: a blocking
 * one-off query, and a watcher thread that stores the newest value under a mutex and then notifies
 * its owner, who collects it later. Each route opens its own private bus connection, and both
 * decode the value with the same helper.
 */
#include "ui/theme.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace taliq_desktop::ui {

ImU32 to_imu32(Rgb c, std::uint8_t alpha) { return IM_COL32(c.r, c.g, c.b, alpha); }

ImVec4 to_imvec4(Rgb c) { return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f}; }

Palette palette(bool dark) {
  if (dark) {
    return {.accent = {168, 199, 250}, .on_accent = {6, 46, 111}, .danger = {255, 180, 171}, .on_danger = {105, 0, 5},
            .danger_soft = {140, 29, 24}, .on_danger_soft = {255, 218, 214}, .good = {109, 213, 140},
            .bad = {255, 84, 73}, .marker_a = {208, 64, 64}, .marker_b = {48, 160, 80}};
  }
  return {.accent = {31, 95, 191}, .on_accent = {255, 255, 255}, .danger = {186, 26, 26}, .on_danger = {255, 255, 255},
          .danger_soft = {255, 218, 214}, .on_danger_soft = {65, 0, 2}, .good = {30, 142, 62}, .bad = {217, 48, 37},
          .marker_a = {198, 40, 40}, .marker_b = {46, 125, 50}};
}

Visuals visuals(bool dark) {
  if (dark) {
    return {.dark = true, .text = {210, 210, 210}, .strong_text = {255, 255, 255}, .weak_text = {135, 135, 135},
            .error = {255, 110, 100}, .panel_bg = {30, 30, 32}, .faint_bg = {42, 42, 45}, .extreme_bg = {12, 12, 14}};
  }
  return {.dark = false, .text = {50, 50, 50}, .strong_text = {0, 0, 0}, .weak_text = {125, 125, 125},
          .error = {200, 20, 20}, .panel_bg = {248, 248, 248}, .faint_bg = {236, 236, 238}, .extreme_bg = {255, 255, 255}};
}

// Loads ImGui's stock colours first, so entries not assigned below still suit the theme. The
// metrics are set to fixed numbers, so any scaling applied to those fields earlier is lost and has
// to be applied again afterwards.
void apply_theme(bool dark, ImGuiStyle& style) {
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  const Visuals v = visuals(dark);
  const Palette p = palette(dark);
  // Blends per channel: t = 0 gives a, t = 1 gives b. Adding 0.5 before the truncating cast rounds
  // to the nearest value, and t must stay within 0 to 1 to keep the result in a byte.
  auto mix = [](Rgb a, Rgb b, float t) {
    auto lerp = [t](std::uint8_t x, std::uint8_t y) {
      return static_cast<std::uint8_t>(static_cast<float>(x) + (static_cast<float>(y) - static_cast<float>(x)) * t + 0.5f);
    };
    return Rgb{lerp(a.r, b.r), lerp(a.g, b.g), lerp(a.b, b.b)};
  };
  auto with_alpha = [](Rgb c, float alpha) {
    ImVec4 out = to_imvec4(c);
    out.w = alpha;
    return out;
  };
  ImVec4* colors = style.Colors;
  colors[ImGuiCol_Text] = to_imvec4(v.text);
  colors[ImGuiCol_TextDisabled] = to_imvec4(v.weak_text);
  colors[ImGuiCol_WindowBg] = to_imvec4(v.panel_bg);
  // Fully transparent, so a child region shows the background of the window it sits in.
  colors[ImGuiCol_ChildBg] = with_alpha(v.panel_bg, 0.0f);
  colors[ImGuiCol_PopupBg] = to_imvec4(v.panel_bg);
  colors[ImGuiCol_MenuBarBg] = to_imvec4(v.panel_bg);
  colors[ImGuiCol_FrameBg] = to_imvec4(v.extreme_bg);
  colors[ImGuiCol_FrameBgHovered] = to_imvec4(mix(v.extreme_bg, p.accent, 0.12f));
  colors[ImGuiCol_FrameBgActive] = to_imvec4(mix(v.extreme_bg, p.accent, 0.22f));
  // In the dark theme the red channel is 30 + 180 * 0.18 = 62.4, stored as 62; in the light one
  // 248 - 198 * 0.10 = 228.2, stored as 228. The hovered and active shades start from this result
  // and move further towards the text colour.
  const Rgb button = mix(v.panel_bg, v.text, dark ? 0.18f : 0.10f);
  colors[ImGuiCol_Button] = to_imvec4(button);
  colors[ImGuiCol_ButtonHovered] = to_imvec4(mix(button, v.text, 0.12f));
  colors[ImGuiCol_ButtonActive] = to_imvec4(mix(button, v.text, 0.24f));
  colors[ImGuiCol_Header] = with_alpha(p.accent, 0.30f);
  colors[ImGuiCol_HeaderHovered] = with_alpha(p.accent, 0.20f);
  colors[ImGuiCol_HeaderActive] = with_alpha(p.accent, 0.40f);
  colors[ImGuiCol_CheckMark] = to_imvec4(p.accent);
  colors[ImGuiCol_SliderGrab] = to_imvec4(p.accent);
  colors[ImGuiCol_SliderGrabActive] = to_imvec4(p.accent);
  colors[ImGuiCol_TitleBg] = to_imvec4(mix(v.panel_bg, v.text, 0.06f));
  colors[ImGuiCol_TitleBgActive] = to_imvec4(mix(v.panel_bg, v.text, 0.12f));
  // Copies the entry set two lines above, so it has to come after it.
  colors[ImGuiCol_TitleBgCollapsed] = colors[ImGuiCol_TitleBg];
  colors[ImGuiCol_Border] = with_alpha(v.text, 0.18f);
  colors[ImGuiCol_Separator] = with_alpha(v.text, 0.18f);
  colors[ImGuiCol_TableHeaderBg] = to_imvec4(v.faint_bg);
  colors[ImGuiCol_TableRowBgAlt] = with_alpha(v.faint_bg, 0.6f);
  colors[ImGuiCol_PlotHistogram] = to_imvec4(p.accent);
  colors[ImGuiCol_TextSelectedBg] = with_alpha(p.accent, 0.35f);
  colors[ImGuiCol_NavHighlight] = to_imvec4(p.accent);

  style.WindowPadding = {8, 8};
  style.FramePadding = {6, 4};
  style.ItemSpacing = {8, 6};
  style.WindowRounding = 6;
  style.ChildRounding = 4;
  style.FrameRounding = 4;
  style.PopupRounding = 4;
  style.GrabRounding = 4;
  style.WindowBorderSize = 1;
  style.FrameBorderSize = 0;
}

namespace {

// libdbus wants a private connection closed before its last reference is dropped; a shared
// connection must not be closed this way.
struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// The watcher's match rule spells out this name and the next one again, so a change here has to be
// made there too.
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// A connection of our own to an existing session bus. Only an existing one: without it
// libdbus would start a bus daemon itself.
Connection open_session_bus() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The error_code overload keeps a failing file check from throwing; a failure counts as no
  // socket.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") &&
      !(runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))) {
    return nullptr;
  }
  DBusError error;
  dbus_error_init(&error);
  // Private rather than shared, so the watcher thread can read it without taking messages from
  // other users, and closing it affects nobody else.
  Connection bus(dbus_bus_get_private(DBUS_BUS_SESSION, &error));
  dbus_error_free(&error);
  if (bus) {
    // libdbus by default ends the process when a bus connection drops; losing the bus should only
    // cost the theme updates.
    dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
  }
  return bus;
}

// The colour scheme at `iter`, inside any number of variants: 1 means "prefer dark".
std::optional<bool> scheme_is_dark(DBusMessageIter iter) {
  // The portal's Read reply wraps the value in two variants and the signal in one; unwrapping in a
  // loop serves both.
  while (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(&iter, &inner);
    iter = inner;
  }
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_UINT32) {
    return std::nullopt;
  }
  dbus_uint32_t scheme = 0;
  dbus_message_iter_get_basic(&iter, &scheme);
  return scheme == 1;
}

// The scheme a SettingChanged signal announces, when it is about the colour scheme.
std::optional<bool> changed_scheme(DBusMessage* signal) {
  if (!dbus_message_is_signal(signal, "org.freedesktop.portal.Settings", "SettingChanged")) {
    return std::nullopt;
  }
  DBusMessageIter iter;
  const char* name_space = nullptr;
  const char* key = nullptr;
  // Each type is checked before the value is fetched, because dbus_message_iter_get_basic writes
  // through the pointer without checking. The strings belong to the message and live only as long
  // as it does.
  if (!dbus_message_iter_init(signal, &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    return std::nullopt;
  }
  dbus_message_iter_get_basic(&iter, &name_space);
  if (!dbus_message_iter_next(&iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING) {
    return std::nullopt;
  }
  dbus_message_iter_get_basic(&iter, &key);
  if (std::string_view(name_space) != kAppearance || std::string_view(key) != kColorScheme ||
      !dbus_message_iter_next(&iter)) {
    return std::nullopt;
  }
  return scheme_is_dark(iter);
}

}  // namespace

bool desktop_prefers_dark() {
  Connection bus = open_session_bus();
  if (!bus) {
    return false;
  }
  Message call(dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                            "org.freedesktop.portal.Settings", "Read"));
  // libdbus takes the address of a string pointer, so the constants need local variables.
  const char* name_space = kAppearance;
  const char* key = kColorScheme;
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name_space, DBUS_TYPE_STRING, &key,
                                         DBUS_TYPE_INVALID)) {
    return false;
  }
  DBusError error;
  dbus_error_init(&error);
  // Waits up to 1000 ms. A null reply is the failure signal, so the error text is dropped unread.
  Message reply(dbus_connection_send_with_reply_and_block(bus.get(), call.get(), 1000, &error));
  dbus_error_free(&error);
  DBusMessageIter iter;
  if (!reply || !dbus_message_iter_init(reply.get(), &iter)) {
    return false;
  }
  return scheme_is_dark(iter).value_or(false);
}

// State shared between the owner and the thread. Once the thread runs, only it uses the bus; the
// mutex guards the pending change alone.
struct DesktopThemeWatcher::Impl {
  std::function<void()> on_change;
  Connection bus;
  int stop_fd = -1;
  std::mutex mutex;
  std::optional<bool> change;
  std::thread thread;

  void run() {
    const int bus_fd = [&] {
      int fd = -1;
      return dbus_connection_get_unix_fd(bus.get(), &fd) ? fd : -1;
    }();
    for (;;) {
      // Empties libdbus's queue before sleeping: messages it has already read no longer make the
      // socket readable, so polling first could leave them waiting.
      while (Message message{dbus_connection_pop_message(bus.get())}) {
        if (auto dark = changed_scheme(message.get())) {
          {
            // The lock ends before the callback runs, so the callback may call take_change without
            // deadlock and finds the value already stored. A second change before collection
            // replaces the first.
            std::lock_guard lock(mutex);
            change = dark;
          }
          on_change();
        }
      }
      pollfd fds[] = {{stop_fd, POLLIN, 0}, {bus_fd, POLLIN, 0}};
      // An interrupted poll leaves revents at zero, so the loop goes on with a read that does not
      // block.
      if (::poll(fds, bus_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
        return;
      }
      if (fds[0].revents != 0) {
        return;
      }
      // Reads what arrived; false once the bus connection is gone.
      if (!dbus_connection_read_write(bus.get(), 0)) {
        return;
      }
    }
  }
};

DesktopThemeWatcher::DesktopThemeWatcher(std::function<void()> on_change) : impl_(std::make_unique<Impl>()) {
  impl_->on_change = std::move(on_change);
  impl_->bus = open_session_bus();
  if (!impl_->bus) {
    return;
  }
  DBusError error;
  dbus_error_init(&error);
  // Passing an error makes this call wait for the bus's answer, so a refused subscription is
  // noticed here.
  dbus_bus_add_match(impl_->bus.get(),
                     "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
                     "arg0='org.freedesktop.appearance',arg1='color-scheme'",
                     &error);
  const bool subscribed = !dbus_error_is_set(&error);
  dbus_error_free(&error);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (!subscribed || impl_->stop_fd < 0) {
    impl_->bus.reset();
    return;
  }
  // Started last, when every field is set. The raw pointer stays valid because the destructor
  // joins before Impl is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// The write wakes the poll, the join waits for the thread, and only then is the descriptor closed.
// The callback can still run until the join returns, so what it uses must outlive this object, and
// it must not destroy the watcher itself.
DesktopThemeWatcher::~DesktopThemeWatcher() {
  if (impl_->thread.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(impl_->stop_fd, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->stop_fd >= 0) {
    ::close(impl_->stop_fd);
  }
}

std::optional<bool> DesktopThemeWatcher::take_change() {
  std::lock_guard lock(impl_->mutex);
  // Reading empties the slot, so a change is delivered once; an empty result means no news, not
  // light.
  return std::exchange(impl_->change, std::nullopt);
}

}  // namespace taliq_desktop::ui
