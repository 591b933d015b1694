#include "ui/theme.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <dbus/dbus.h>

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

void apply_theme(bool dark, ImGuiStyle& style) {
  if (dark) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  const Visuals v = visuals(dark);
  const Palette p = palette(dark);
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
  colors[ImGuiCol_ChildBg] = with_alpha(v.panel_bg, 0.0f);
  colors[ImGuiCol_PopupBg] = to_imvec4(v.panel_bg);
  colors[ImGuiCol_MenuBarBg] = to_imvec4(v.panel_bg);
  colors[ImGuiCol_FrameBg] = to_imvec4(v.extreme_bg);
  colors[ImGuiCol_FrameBgHovered] = to_imvec4(mix(v.extreme_bg, p.accent, 0.12f));
  colors[ImGuiCol_FrameBgActive] = to_imvec4(mix(v.extreme_bg, p.accent, 0.22f));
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

struct ConnectionCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};

// Only an existing session bus: without one libdbus would start a bus daemon of its own.
bool session_bus_known() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

bool desktop_prefers_dark() {
  if (!session_bus_known()) {
    return false;
  }
  DBusError error;
  dbus_error_init(&error);
  std::unique_ptr<DBusConnection, ConnectionCloser> bus(dbus_bus_get_private(DBUS_BUS_SESSION, &error));
  if (!bus) {
    dbus_error_free(&error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);
  std::unique_ptr<DBusMessage, MessageUnref> call(
      dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                   "org.freedesktop.portal.Settings", "Read"));
  const char* name_space = "org.freedesktop.appearance";
  const char* key = "color-scheme";
  if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name_space, DBUS_TYPE_STRING, &key,
                                         DBUS_TYPE_INVALID)) {
    return false;
  }
  std::unique_ptr<DBusMessage, MessageUnref> reply(
      dbus_connection_send_with_reply_and_block(bus.get(), call.get(), 1000, &error));
  if (!reply) {
    dbus_error_free(&error);
    return false;
  }
  // The value comes wrapped in one or two variants: 1 means "prefer dark".
  DBusMessageIter iter;
  if (!dbus_message_iter_init(reply.get(), &iter)) {
    return false;
  }
  while (dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(&iter, &inner);
    iter = inner;
  }
  if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_UINT32) {
    return false;
  }
  dbus_uint32_t scheme = 0;
  dbus_message_iter_get_basic(&iter, &scheme);
  return scheme == 1;
}

}  // namespace taliq_desktop::ui
