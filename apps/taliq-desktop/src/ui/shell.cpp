/*
 * Opens one SDL window with an OpenGL ES 3 context and runs a Dear ImGui application in it,
 * sleeping until there is a reason to draw. `Shell::run` builds the window, the renderer, the
 * `Context` and the application, then `loop` alternates between collecting events and drawing a
 * frame. The `Context` carries the application's wishes (repaint times, screenshots, theme,
 * closing) to the loop, which acts on them from one pass to the next. Requests through a
 * `RepaintHandle` share only its `State` with the loop and reach it as an SDL event.
 */
#include "ui/shell.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <GLES3/gl3.h>
#include <SDL.h>
#include <SDL_syswm.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include "support/log.hpp"
#include "ui/vertex_offsets.hpp"

namespace taliq_desktop::ui {

// The wake-up path from other threads: one SDL user event per batch of requests. The
// mutex keeps pushes away from SDL while the shell shuts it down.
struct RepaintHandle::State {
  std::mutex mutex;
  // Guarded by the mutex. False from the start for a headless context, and once the window's loop
  // has ended.
  bool alive = true;
  Uint32 event_type = 0;
  // True from the first request until the loop takes the event, so a burst of requests costs a
  // single event.
  std::atomic<bool> pending{false};
};

void RepaintHandle::request_repaint() const {
  // The exchange both tests and claims the wake-up without the lock: of several threads asking at
  // once, only the one that saw false goes on to push.
  if (!state_ || state_->pending.exchange(true)) {
    return;  // no window, or a wake-up is already on its way
  }
  std::lock_guard lock(state_->mutex);
  if (!state_->alive) {
    return;
  }
  SDL_Event event{};
  event.type = state_->event_type;
  // Unless the push succeeded no event will arrive to clear the flag, so it is cleared here; left
  // set, it would swallow later requests.
  if (SDL_PushEvent(&event) != 1) {
    state_->pending = false;
  }
}

// The watcher's callback is built from the member `waker_`, because the parameter has been moved
// from by then. This needs `waker_` to be declared before `desktop_theme_` in the class.
Context::Context(std::shared_ptr<RepaintHandle::State> waker, float pixel_scale)
    : waker_(std::move(waker)),
      pixel_scale_(pixel_scale),
      fonts_(std::make_unique<Fonts>(pixel_scale)),
      desktop_theme_(std::make_unique<DesktopThemeWatcher>([wake = RepaintHandle(waker_)] { wake.request_repaint(); })) {}

Context::~Context() = default;

// Marks the waker as not alive, so repaint requests end before reaching SDL, which need not be
// running.
std::unique_ptr<Context> Context::headless(float pixel_scale) {
  auto waker = std::make_shared<RepaintHandle::State>();
  waker->alive = false;
  return std::unique_ptr<Context>(new Context(std::move(waker), pixel_scale));
}

// Keeps the earliest time asked for: with 500 ms pending, a request for 100 ms replaces it and one
// for 800 ms changes nothing. A negative delay counts as now. `draw` clears the time before the
// application's update, so an animation has to ask again in each frame.
void Context::request_repaint_after(Clock::duration delay) {
  const auto at = Clock::now() + std::max(delay, Clock::duration::zero());
  if (!repaint_at_ || at < *repaint_at_) {
    repaint_at_ = at;
  }
}

// The callback waits for the next frame drawn; asking for a screenshot does not schedule one.
void Context::request_screenshot(ScreenshotCallback callback) { screenshots_.push_back(std::move(callback)); }

// Writes into the current ImGui style, so an ImGui context must exist. For `System` the desktop is
// asked at the moment of the call; later changes arrive through `follow_desktop_theme`.
void Context::set_theme_preference(ThemePreference preference) {
  preference_ = preference;
  dark_ = preference == ThemePreference::Dark ||
          (preference == ThemePreference::System && desktop_prefers_dark());
  visuals_ = ui::visuals(dark_);
  apply_theme(dark_, ImGui::GetStyle());
}

void Context::match_pixel_scale(float pixel_scale) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // scales.
  if (pixel_scale == pixel_scale_ || !(pixel_scale > 0.0f)) {
    return;
  }
  pixel_scale_ = pixel_scale;
  fonts_ = std::make_unique<Fonts>(pixel_scale);
  // The texture on the GPU still holds glyphs of the old scale, so it is made again after the
  // fonts. This has to happen between ImGui frames, as the font atlas is locked during one.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

void Context::follow_desktop_theme() {
  // The change is taken even under a fixed preference and then dropped; nothing is lost, since
  // switching back to `System` asks the desktop afresh.
  const std::optional<bool> dark = desktop_theme_->take_change();
  if (dark && preference_ == ThemePreference::System && *dark != dark_) {
    dark_ = *dark;
    visuals_ = ui::visuals(dark_);
    apply_theme(dark_, ImGui::GetStyle());
  }
}

namespace {

// SDL's video subsystem, the window and its OpenGL ES context, torn down in reverse order.
struct SdlWindow {
  SDL_Window* window = nullptr;
  SDL_GLContext gl = nullptr;
  SdlWindow() = default;
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;
  // Copes with a window that was only partly opened: members still null are skipped. The GL
  // context goes before the window it was made for.
  ~SdlWindow() {
    if (gl) SDL_GL_DeleteContext(gl);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

// To be called directly after the failing SDL call, because SDL keeps only its latest error
// message. The text is copied into the result, so it outlives SDL's shutdown.
std::unexpected<ShellError> sdl_failure(std::string_view what) {
  return std::unexpected(ShellError{fmt::format("{}: {}", what, SDL_GetError())});
}

void configure_sdl(const WindowOptions& options) {
  // Without a Wayland or X11 display SDL would fall back to its offscreen driver silently.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "wayland,x11");
  // Read by SDL's X11 and Wayland back ends from the environment when the window is made.
  ::setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 1);
  ::setenv("SDL_VIDEO_WAYLAND_WMCLASS", options.app_id.c_str(), 1);
  SDL_SetHint(SDL_HINT_APP_NAME, options.title.c_str());
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  // SDL's video subsystem otherwise keeps the screensaver off while the program runs.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_VIDEO_X11_FORCE_EGL, "1");
  // The click that brings the window to the front also acts on the widget under it.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
}

// Fills `out` step by step; on failure whatever was already made stays there for its destructor to
// release.
std::expected<void, ShellError> open_window(const WindowOptions& options, SdlWindow& out) {
  configure_sdl(options);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    return sdl_failure("cannot open a window (no Wayland or X11 display?)");
  }
  static const auto log = support::log::get("taliq_desktop::ui");
  log->debug("SDL video driver: {}", SDL_GetCurrentVideoDriver());
  // The attributes must be set before the window is created, as SDL chooses the window's
  // framebuffer format from them.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_ES);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  out.window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                                options.height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!out.window) {
    return sdl_failure("cannot create the window");
  }
  SDL_SetWindowMinimumSize(out.window, options.min_width, options.min_height);
  out.gl = SDL_GL_CreateContext(out.window);
  if (!out.gl) {
    return sdl_failure("cannot create an OpenGL ES 3 context");
  }
  SDL_GL_MakeCurrent(out.window, out.gl);
  // Asks for swaps that wait for the display's refresh, which paces the loop while frames follow
  // each other without a pause.
  SDL_GL_SetSwapInterval(1);
  return {};
}

// Framebuffer pixels per window unit: a window 800 units wide with a 1600 pixel drawable gives 2.
// Falls back to 1 when either width is zero.
float pixel_scale(SDL_Window* window) {
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window, &w, &h);
  SDL_GL_GetDrawableSize(window, &pw, &ph);
  return w > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(w) : 1.0f;
}

// The back buffer, rows from top to bottom (OpenGL counts them from the bottom).
Image read_back_buffer(int width, int height) {
  Image image;
  image.width = static_cast<std::uint32_t>(std::max(width, 0));
  image.height = static_cast<std::uint32_t>(std::max(height, 0));
  const std::size_t row = std::size_t{image.width} * 4;
  std::vector<std::uint8_t> bottom_up(row * image.height);
  // Rows must follow each other without padding, since the copy below steps by exactly `row`
  // bytes.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
  image.rgba.resize(bottom_up.size());
  for (std::size_t y = 0; y < image.height; ++y) {
    // With a height of 3, output row 0 comes from row 2 of the buffer, row 1 from row 1 and row 2
    // from row 0.
    std::copy_n(bottom_up.begin() + static_cast<std::ptrdiff_t>((image.height - 1 - y) * row), row,
                image.rgba.begin() + static_cast<std::ptrdiff_t>(y * row));
  }
  return image;
}

// Creates the system cursors once and switches between them. It needs SDL's video subsystem for
// its whole life, which holds because the `Shell` owning it is destroyed before the `SdlWindow`.
class Cursors {
 public:
  Cursors() {
    const std::pair<ImGuiMouseCursor, SDL_SystemCursor> shapes[] = {
        {ImGuiMouseCursor_Arrow, SDL_SYSTEM_CURSOR_ARROW},       {ImGuiMouseCursor_TextInput, SDL_SYSTEM_CURSOR_IBEAM},
        {ImGuiMouseCursor_ResizeAll, SDL_SYSTEM_CURSOR_SIZEALL}, {ImGuiMouseCursor_ResizeNS, SDL_SYSTEM_CURSOR_SIZENS},
        {ImGuiMouseCursor_ResizeEW, SDL_SYSTEM_CURSOR_SIZEWE},   {ImGuiMouseCursor_ResizeNESW, SDL_SYSTEM_CURSOR_SIZENESW},
        {ImGuiMouseCursor_ResizeNWSE, SDL_SYSTEM_CURSOR_SIZENWSE}, {ImGuiMouseCursor_Hand, SDL_SYSTEM_CURSOR_HAND},
        {ImGuiMouseCursor_NotAllowed, SDL_SYSTEM_CURSOR_NO},
    };
    for (const auto& [imgui, sdl] : shapes) {
      cursors_[static_cast<std::size_t>(imgui)] = SDL_CreateSystemCursor(sdl);
    }
  }
  Cursors(const Cursors&) = delete;
  Cursors& operator=(const Cursors&) = delete;
  ~Cursors() {
    for (SDL_Cursor* c : cursors_) {
      if (c) SDL_FreeCursor(c);
    }
  }
  void show(ImGuiMouseCursor shape) {
    if (shape == ImGuiMouseCursor_None) {
      // `current_` stays as it is, so the same shape can return later by being shown again.
      SDL_ShowCursor(SDL_FALSE);
      return;
    }
    SDL_Cursor* c = shape >= 0 && shape < ImGuiMouseCursor_COUNT ? cursors_[static_cast<std::size_t>(shape)] : nullptr;
    // Calls SDL only when the shape changes. A shape without a cursor of its own is remembered as
    // null and shown as the arrow.
    if (c != current_) {
      SDL_SetCursor(c ? c : cursors_[ImGuiMouseCursor_Arrow]);
      current_ = c;
    }
    SDL_ShowCursor(SDL_TRUE);
  }

 private:
  std::array<SDL_Cursor*, ImGuiMouseCursor_COUNT> cursors_{};
  SDL_Cursor* current_ = nullptr;
};

// The text last read from the clipboard, kept until the next read as ImGui expects.
struct Clipboard {
  // Allocated by SDL, so it is released with `SDL_free`.
  char* text = nullptr;
};

const char* get_clipboard(void* user_data) {
  auto* clipboard = static_cast<Clipboard*>(user_data);
  if (clipboard->text) SDL_free(clipboard->text);
  clipboard->text = SDL_GetClipboardText();
  return clipboard->text;
}

void set_clipboard(void*, const char* text) { SDL_SetClipboardText(text); }

// The ImGui context with its OpenGL ES renderer.
struct GuiContext {
  GuiContext() {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the window's state is not kept between runs
    io.LogFilename = nullptr;
    io.BackendPlatformName = "taliq_sdl2";
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    io.SetClipboardTextFn = set_clipboard;
    io.GetClipboardTextFn = get_clipboard;
    io.ClipboardUserData = &clipboard;
    map_keys(io);
  }
  // ImGui holds a pointer to the `clipboard` member, so the object has to stay where it was built.
  GuiContext(const GuiContext&) = delete;
  GuiContext& operator=(const GuiContext&) = delete;
  ~GuiContext() {
    // Set only after the renderer was initialised, so a failed start skips its shutdown. The
    // renderer must go first, as it keeps its data in the ImGui context.
    if (renderer) ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();
    if (clipboard.text) SDL_free(clipboard.text);
  }
  bool renderer = false;
  Clipboard clipboard;
};

// Frames that follow input, so ImGui settles (releases, windows that size themselves).
constexpr int kSettleFrames = 2;

}  // namespace

// The window's loop: waits for a reason to draw, then draws one frame.
class Shell {
 public:
  static std::expected<void, ShellError> run(const WindowOptions& options, const ApplicationCreator& create);

 private:
  using Clock = Context::Clock;

  // Keeps references only; the window, the context and the waker must outlive the shell.
  Shell(SdlWindow& sdl, Context& context, RepaintHandle::State& waker) : sdl_(sdl), context_(context), waker_(waker) {}

  void loop(Application& app);
  // Sleeps until an event or the requested repaint time, then takes every waiting event.
  // False once the window is to close.
  bool collect(RawInput& input, bool& frame_due);
  void handle(const SDL_Event& event, RawInput& input, bool& frame_due);
  void draw(Application& app, RawInput& input);
  void after_frame(const ImGuiIO& io);

  SdlWindow& sdl_;
  Context& context_;
  RepaintHandle::State& waker_;
  Cursors cursors_;
  InputFeeder feeder_;
  VertexOffsetSplitter splitter_;
  Clock::time_point last_frame_ = Clock::now();
  bool running_ = true;
  int settle_ = kSettleFrames + 1;  // the first frames lay the windows out
};

namespace {

// The portal's name of the window, so that file dialogs open over it.
std::string portal_parent(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL reads the version from the struct to know its layout, so it must be filled in before the
  // call.
  SDL_VERSION(&info.version);
  // Any window system other than X11 yields an empty name.
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return {};
  }
  // The window id in hexadecimal without a prefix: id 255 becomes "x11:ff".
  return fmt::format("x11:{:x}", static_cast<unsigned long>(info.info.x11.window));
}

}  // namespace

// Locals are destroyed in reverse, so the order of construction matters: application, shell,
// context, ImGui and finally the SDL window. An error comes back only from the setup; a closed
// window returns success.
std::expected<void, ShellError> Shell::run(const WindowOptions& options, const ApplicationCreator& create) {
  SdlWindow sdl;
  if (auto opened = open_window(options, sdl); !opened) {
    return opened;
  }
  auto waker = std::make_shared<RepaintHandle::State>();
  waker->event_type = SDL_RegisterEvents(1);
  // SDL returns this value when no user event numbers are left.
  if (waker->event_type == static_cast<Uint32>(-1)) {
    return sdl_failure("cannot register the repaint event");
  }
  GuiContext gui;
  if (!ImGui_ImplOpenGL3_Init("#version 300 es")) {
    return std::unexpected(ShellError{"cannot set up the OpenGL ES 3 renderer"});
  }
  gui.renderer = true;
  // A window's draw list may pass 65,536 vertices (a trace with many events on a large
  // screen); the splitter lets the ES 3 renderer draw what ImGui then puts at an offset.
  ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  Context context(waker, pixel_scale(sdl.window));
  context.parent_window_ = portal_parent(sdl.window);
  context.set_theme_preference(ThemePreference::System);
  {
    Shell shell(sdl, context, *waker);
    std::unique_ptr<Application> app = create(context);
    shell.loop(*app);
  }  // the application goes before the window
  // Handles may live on in other threads. Taking the lock waits for a push in progress, and
  // clearing `alive` stops later ones before `SdlWindow` shuts SDL down. The lock, declared last,
  // is released first.
  std::lock_guard lock(waker->mutex);
  waker->alive = false;
  return {};
}

void Shell::loop(Application& app) {
  for (;;) {
    RawInput input;
    bool frame_due = context_.repaint_now_ || settle_ > 0;
    if (!collect(input, frame_due)) {
      context_.close_requested_ = true;
    }
    // A close request ends the loop only if the application agrees; otherwise frames go on as they
    // fall due.
    if (context_.close_requested_ && app.may_close(context_)) {
      return;
    }
    // A wait that ran out brings no event, so the deadline is checked here to make the frame due.
    if (context_.repaint_at_ && Clock::now() >= *context_.repaint_at_) {
      frame_due = true;
    }
    if (frame_due) {
      draw(app, input);
    }
  }
}

bool Shell::collect(RawInput& input, bool& frame_due) {
  SDL_Event event;
  // With a frame already due there is no sleep; only the waiting events are taken.
  if (!frame_due) {
    int timeout_ms = -1;
    if (context_.repaint_at_) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with a timeout of 0. The clamp
      // turns a passed deadline into 0 and keeps distant ones within an int, at about 12 days;
      // waking early merely starts another wait.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*context_.repaint_at_ - Clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
    }
    if (timeout_ms < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, timeout_ms)) {
      handle(event, input, frame_due);
    }
  }
  // Emptying the queue lets a burst of events, such as mouse motion, share one frame.
  while (SDL_PollEvent(&event)) {
    handle(event, input, frame_due);
  }
  return running_;
}

void Shell::handle(const SDL_Event& event, RawInput& input, bool& frame_due) {
  if (event.type == SDL_QUIT) {
    running_ = false;
  } else if (event.type == waker_.event_type) {
    // Cleared before the frame, so a request made while it is drawn brings another one.
    waker_.pending = false;
    frame_due = true;
  } else if (auto e = input_event(event)) {
    input.events.push_back(std::move(*e));
    // Input lives for a single pass of the loop, so events without a frame to consume them would
    // be lost.
    frame_due = true;
  } else if (event.type == SDL_WINDOWEVENT) {
    frame_due = true;  // exposed, resized, shown, ...
  }
}

void Shell::draw(Application& app, RawInput& input) {
  // Input sets the count to 2, so two more frames follow the one that handles it (2 to 1, 1 to 0)
  // before the loop sleeps again.
  settle_ = input.events.empty() ? std::max(settle_ - 1, 0) : kSettleFrames;
  // Both requests are cleared before the application runs, so what it asks for during this frame
  // counts for the next one.
  context_.repaint_now_ = false;
  context_.repaint_at_.reset();
  context_.follow_desktop_theme();
  app.raw_input_hook(context_, input);

  ImGuiIO& io = ImGui::GetIO();
  feeder_.feed(input, io);
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(sdl_.window, &w, &h);
  SDL_GL_GetDrawableSize(sdl_.window, &pw, &ph);
  // A minimised window gets an empty display size; the scale below is then left alone, which also
  // avoids dividing by zero.
  if (SDL_GetWindowFlags(sdl_.window) & SDL_WINDOW_MINIMIZED) {
    w = h = 0;
  }
  io.DisplaySize = ImVec2(static_cast<float>(w), static_cast<float>(h));
  if (w > 0 && h > 0) {
    io.DisplayFramebufferScale =
        ImVec2(static_cast<float>(pw) / static_cast<float>(w), static_cast<float>(ph) / static_cast<float>(h));
    context_.match_pixel_scale(io.DisplayFramebufferScale.x);
  }
  const auto now = Clock::now();
  // ImGui requires a positive time step, so two frames at the same clock reading still count as
  // 0.1 ms apart.
  io.DeltaTime = std::max(std::chrono::duration<float>(now - last_frame_).count(), 1e-4f);
  last_frame_ = now;

  ImGui_ImplOpenGL3_NewFrame();
  ImGui::NewFrame();
  app.update(context_);
  ImGui::Render();

  // The viewport is in framebuffer pixels, not in the window units of `DisplaySize`.
  glViewport(0, 0, pw, ph);
  const ImVec4 clear = to_imvec4(context_.visuals().panel_bg);
  glClearColor(clear.x, clear.y, clear.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(splitter_.split(ImGui::GetDrawData()));
  if (!context_.screenshots_.empty()) {
    const Image image = read_back_buffer(pw, ph);  // the back buffer, before the swap
    // The list is emptied before the callbacks run, so one that asks for another screenshot queues
    // it for a later frame instead of altering the list being walked.
    for (auto& callback : std::exchange(context_.screenshots_, {})) {
      callback(image);
    }
  }
  SDL_GL_SwapWindow(sdl_.window);
  after_frame(io);
}

void Shell::after_frame(const ImGuiIO& io) {
  cursors_.show(ImGui::GetMouseCursor());
  // While a button is held, motion outside the window still arrives, so a drag can leave it and
  // come back.
  SDL_CaptureMouse(ImGui::IsAnyMouseDown() ? SDL_TRUE : SDL_FALSE);
  // SDL is told only when the wish changes, rather than in every frame.
  if (io.WantTextInput != static_cast<bool>(SDL_IsTextInputActive())) {
    io.WantTextInput ? SDL_StartTextInput() : SDL_StopTextInput();
  }
  if (io.WantTextInput) {
    // Comes after `draw` cleared the repaint time, so it holds for the next wait: an active text
    // field redraws about twice a second, and an idle window without one can sleep.
    context_.request_repaint_after(std::chrono::milliseconds(500));  // the text cursor blinks
  }
}

std::expected<void, ShellError> run_native(const WindowOptions& options, const ApplicationCreator& create) {
  return Shell::run(options, create);
}

}  // namespace taliq_desktop::ui
