/*
 * Draws clickable text and passes its URL to the desktop's handler. A click in `hyperlink` calls
 * `open_url` on the same thread, which forks twice, waits until the exec has taken place or
 * failed, and returns any error text for the log.
 */
#include "ui/hyperlink.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <imgui.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log.hpp"

namespace taliq_desktop::ui {

std::expected<void, std::string> open_url(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  // Built before the fork, since allocating memory is not async-signal-safe in the child.
  std::vector<char*> argv{program.data(), argument.data(), nullptr};

  // The grandchild reports a failed exec through a pipe that closes on a successful one.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(errno)));
  }
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(fds[0]);
    close(fds[1]);
    return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(error)));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    close(fds[0]);
    // The middle process exits at once, so the handler is orphaned and reaped by the system
    // instead of by this process.
    if (fork() == 0) {
      execvp(argv[0], argv.data());
      const int error = errno;
      [[maybe_unused]] const auto written = write(fds[1], &error, sizeof error);
      _exit(127);
    }
    _exit(0);
  }
  // The parent's copy of the write end must go before the read, or end of file would never arrive
  // and the read would block.
  close(fds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int exec_error = 0;
  ssize_t got = 0;
  do {
    got = read(fds[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  close(fds[0]);
  // A whole int arrives only when `execvp` failed, for example ENOENT when PATH has no xdg-open.
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(exec_error)));
  }
  return {};
}

void hyperlink(std::string_view text, const std::string& url, Rgb colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y - 1.0f), ImVec2(max.x, max.y - 1.0f), to_imu32(colour));
    ImGui::SetTooltip("%s", url.c_str());
  }
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    static const auto log = support::log::get("taliq_desktop");
    if (auto opened = open_url(url); !opened) {
      log->warn("{}", opened.error());
    }
  }
}

}  // namespace taliq_desktop::ui
