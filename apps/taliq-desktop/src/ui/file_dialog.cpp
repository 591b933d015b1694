/*
 * Asks the user for a file through the desktop portal over D-Bus and, when that cannot be used,
 * through a zenity child process. Both ways report in two layers: an unexpected DialogUnavailable
 * means that this way failed and another may be tried, while an empty optional means that nothing
 * was chosen or the answer was lost, which ends the attempt. The portal way opens its own bus
 * connection, subscribes to the answer, makes the call and then waits for the Response signal,
 * whose URI becomes a path. Both block the calling thread meanwhile.
 */
#include "ui/file_dialog.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <dbus/dbus.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/utf8.hpp"

// Handed to posix_spawnp so that zenity inherits this process's environment, including what it
// needs to find the display.
extern char** environ;

namespace taliq_desktop::ui {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = support::log::get("taliq_desktop::ui");
  return log;
}

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* chooser_interface = "org.freedesktop.portal.FileChooser";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
// Limits the wait for the reply to the call, which carries the request's handle; the user's choice
// comes later as a signal and has no time limit.
constexpr int call_timeout_ms = 25'000;
constexpr int poll_ms = 1'000;

// --- libdbus handles ---------------------------------------------------------------------

struct CloseConnection {
  // A private connection belongs to its opener, and libdbus requires it to be closed before the
  // last reference goes.
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using Connection = std::unique_ptr<DBusConnection, CloseConnection>;

struct UnrefMessage {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, UnrefMessage>;

// Owns the strings libdbus puts into the error, hence no copies. libdbus expects an unset error on
// entry, so a caller that goes on using the object must stop at the first failure, as
// portal_file_dialog does.
class Error {
 public:
  Error() { dbus_error_init(&error_); }
  ~Error() { dbus_error_free(&error_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  DBusError* get() { return &error_; }
  [[nodiscard]] bool is_set() const { return dbus_error_is_set(&error_) != 0; }
  [[nodiscard]] std::string text() const {
    return fmt::format("{}: {}", error_.name ? error_.name : "", error_.message ? error_.message : "");
  }

 private:
  DBusError error_;
};

// --- building the call -------------------------------------------------------------------

// libdbus aborts on strings that are not UTF-8, so every text passes through this first.
void append_string(DBusMessageIter* iter, const std::string& text) {
  // libdbus takes the address of the pointer and copies the characters into the message, so
  // `valid` need not outlive this call.
  const std::string valid = support::utf8_lossy(text);
  const char* p = valid.c_str();
  dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &p);
}

// One "{sv}" entry whose variant of `signature` is filled by `fill`.
template <class Fill>
void append_option(DBusMessageIter* dict, const char* key, const char* signature, Fill&& fill) {
  // Each container has its own iterator and must be closed from the inside out; the outer iterator
  // may not be used while an inner one is open.
  DBusMessageIter entry;
  DBusMessageIter variant;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  fill(&variant);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(dict, &entry);
}

// A filter as "(sa(us))": its name and one glob pattern (kind 0) per extension.
void append_filter(DBusMessageIter* iter, const FileFilter& filter) {
  // A filter "Traces" with the extensions "sor" and "trc" becomes ("Traces", [(0, "*.sor"), (0,
  // "*.trc")]).
  DBusMessageIter record;
  DBusMessageIter patterns;
  dbus_message_iter_open_container(iter, DBUS_TYPE_STRUCT, nullptr, &record);
  append_string(&record, filter.name);
  dbus_message_iter_open_container(&record, DBUS_TYPE_ARRAY, "(us)", &patterns);
  for (const std::string& ext : filter.extensions) {
    DBusMessageIter pattern;
    const dbus_uint32_t glob = 0;
    dbus_message_iter_open_container(&patterns, DBUS_TYPE_STRUCT, nullptr, &pattern);
    dbus_message_iter_append_basic(&pattern, DBUS_TYPE_UINT32, &glob);
    append_string(&pattern, "*." + ext);
    dbus_message_iter_close_container(&patterns, &pattern);
  }
  dbus_message_iter_close_container(&record, &patterns);
  dbus_message_iter_close_container(iter, &record);
}

Message file_chooser_call(const FileDialog& dialog, const std::string& token) {
  Message call{dbus_message_new_method_call(portal_name, portal_path, chooser_interface,
                                            dialog.mode == FileDialog::Mode::save ? "SaveFile" : "OpenFile")};
  DBusMessageIter args;
  DBusMessageIter options;
  dbus_message_iter_init_append(call.get(), &args);
  // The method's arguments go by position: parent window, title, then the options dictionary.
  append_string(&args, dialog.parent_window);
  append_string(&args, dialog.title);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
  append_option(&options, "handle_token", "s", [&](DBusMessageIter* v) { append_string(v, token); });
  append_option(&options, "modal", "b", [](DBusMessageIter* v) {
    // A D-Bus boolean is read as a 32-bit dbus_bool_t; the address of a C++ bool would point to
    // too few bytes.
    const dbus_bool_t yes = TRUE;
    dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &yes);
  });
  if (!dialog.filters.empty()) {
    append_option(&options, "filters", "a(sa(us))", [&](DBusMessageIter* v) {
      DBusMessageIter list;
      dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "(sa(us))", &list);
      for (const FileFilter& filter : dialog.filters) {
        append_filter(&list, filter);
      }
      dbus_message_iter_close_container(v, &list);
    });
    // The preselected filter has to equal an entry of the list above, so both are written by
    // append_filter from the same element.
    append_option(&options, "current_filter", "(sa(us))", [&](DBusMessageIter* v) { append_filter(v, dialog.filters.front()); });
  }
  if (dialog.mode == FileDialog::Mode::save && !dialog.proposed_name.empty()) {
    append_option(&options, "current_name", "s", [&](DBusMessageIter* v) { append_string(v, dialog.proposed_name); });
  }
  dbus_message_iter_close_container(&args, &options);
  return call;
}

// --- reading the answer ------------------------------------------------------------------

std::optional<std::string> read_string(DBusMessageIter* iter) {
  // dbus_message_iter_get_basic does not check the type itself. At the end of a container the type
  // is invalid, so an empty "uris" array also ends here.
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRING) {
    return std::nullopt;
  }
  const char* text = nullptr;
  dbus_message_iter_get_basic(iter, &text);
  return std::string(text);
}

// The first entry of "uris" in the Response's results ("a{sv}").
std::optional<std::string> first_uri(DBusMessageIter* results) {
  if (dbus_message_iter_get_arg_type(results) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  DBusMessageIter entries;
  for (dbus_message_iter_recurse(results, &entries); dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    // The order matters: the key is read first, then the iterator steps to the value. A key that
    // is not a string reads as nothing, which differs from "uris" and skips the entry.
    if (read_string(&entry) != "uris" || !dbus_message_iter_next(&entry) ||
        dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) {
      continue;
    }
    DBusMessageIter variant;
    dbus_message_iter_recurse(&entry, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) {
      return std::nullopt;
    }
    DBusMessageIter uris;
    dbus_message_iter_recurse(&variant, &uris);
    return read_string(&uris);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> chosen_path(DBusMessage* response) {
  DBusMessageIter args;
  if (!dbus_message_iter_init(response, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32) {
    return std::nullopt;
  }
  dbus_uint32_t code = 0;
  dbus_message_iter_get_basic(&args, &code);
  // The Response carries a code and then the results; stepping on to the results is needed before
  // first_uri can read them.
  if (code != 0 || !dbus_message_iter_next(&args)) {
    return std::nullopt;  // 1: cancelled, 2: ended otherwise
  }
  const auto uri = first_uri(&args);
  if (!uri) {
    return std::nullopt;
  }
  auto path = path_from_file_uri(*uri);
  if (!path) {
    logger()->warn("file dialog: not a local file: {}", *uri);
  }
  return path;
}

// Whether `message` says that the portal's name lost its owner.
bool portal_vanished(DBusMessage* message) {
  if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
    return false;
  }
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  // The pointers are filled only when all three arguments are strings, so that test must stand
  // before the comparisons. An empty new owner means that the name has left the bus.
  return dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) &&
         std::strcmp(name, portal_name) == 0 && *new_owner == '\0';
}

// The request path the portal derives from our unique name and the token.
std::string request_path(std::string_view unique_name, std::string_view token) {
  // The name ":1.42" and the token "taliq_900_0" give a path ending in "request/1_42/taliq_900_0",
  // as neither the colon nor the dot is allowed in an object path.
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// A private connection to the session bus. The address is read afresh on every call, since
// libdbus's own lookup keeps the first address it saw for the life of the process.
Connection session_bus(Error& error) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    return Connection{dbus_bus_get_private(DBUS_BUS_SESSION, error.get())};
  }
  Connection bus{dbus_connection_open_private(address, error.get())};
  // A connection opened by address is not yet known to the bus; registering gives it the unique
  // name that request_path needs. The fallback above registers by itself.
  if (bus && !dbus_bus_register(bus.get(), error.get())) {
    bus.reset();
  }
  return bus;
}

std::string next_token() {
  // The process id and the counter keep the tokens of several dialogs apart, also when threads ask
  // at once. Letters, digits and underscores are all valid in an object path.
  static std::atomic<unsigned> counter{0};
  return fmt::format("taliq_{}_{}", static_cast<long>(getpid()), counter.fetch_add(1));
}

// --- zenity ------------------------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      close(fd_);
      // Marks the descriptor as closed, so that the destructor after an early reset cannot close a
      // number that has since been reused.
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    // Zero means that every write end of the pipe is closed. An interrupted read is repeated;
    // another error ends the text with what has arrived.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  // Repeats the wait when a signal interrupts it, so that the child is collected and leaves no
  // zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

DialogResult portal_file_dialog(const FileDialog& dialog) {
  Error error;
  Connection bus = session_bus(error);
  if (!bus) {
    return std::unexpected(DialogUnavailable{"session bus: " + error.text()});
  }
  // By default libdbus ends the whole process when a connection from dbus_bus_get_private drops.
  dbus_connection_set_exit_on_disconnect(bus.get(), FALSE);

  // Listen before calling: the Response may come before the call's reply is read.
  const std::string token = next_token();
  std::string path = request_path(dbus_bus_get_unique_name(bus.get()), token);
  const auto listen = [&](const std::string& rule) {
    // With an error to fill, libdbus waits for the bus to confirm the rule, so the subscription is
    // in force when this returns.
    dbus_bus_add_match(bus.get(), rule.c_str(), error.get());
    return !error.is_set();
  };
  if (!listen(fmt::format("type='signal',interface='{}',member='Response',path='{}'", request_interface, path)) ||
      !listen(fmt::format("type='signal',sender='{}',interface='{}',member='NameOwnerChanged',arg0='{}'",
                          DBUS_SERVICE_DBUS, DBUS_INTERFACE_DBUS, portal_name))) {
    return std::unexpected(DialogUnavailable{"session bus: " + error.text()});
  }

  const Message call = file_chooser_call(dialog, token);
  // Signals that arrive during this blocking call stay queued in the connection, and the loop
  // below finds them there.
  const Message reply{dbus_connection_send_with_reply_and_block(bus.get(), call.get(), call_timeout_ms, error.get())};
  if (!reply) {
    return std::unexpected(DialogUnavailable{"portal: " + error.text()});
  }
  // Only the portal that took the call may answer it.
  const std::string portal = dbus_message_get_sender(reply.get()) ? dbus_message_get_sender(reply.get()) : "";
  const char* handle = nullptr;
  // The handle points into the reply, which outlives its use here. A reply without an object path
  // leaves the derived path in place.
  if (dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID) && path != handle) {
    path = handle;  // an older portal that does not derive the path from the token
    if (!listen(fmt::format("type='signal',interface='{}',member='Response',path='{}'", request_interface, path))) {
      logger()->warn("file dialog: {}", error.text());
      // The portal has accepted the request by now, so an empty result, not an error, keeps
      // run_file_dialog from opening zenity as well.
      return std::nullopt;
    }
  }

  for (;;) {
    // Waits up to a second for traffic and turns false once the connection is down. One read can
    // bring several messages, so the inner loop empties the queue before waiting again.
    if (!dbus_connection_read_write(bus.get(), poll_ms)) {
      logger()->warn("file dialog: the session bus closed");
      return std::nullopt;
    }
    while (const Message message{dbus_connection_pop_message(bus.get())}) {
      // Other signals share this connection. The path singles out this request, and the sender,
      // which the bus fills in, must be the one that replied to the call.
      if (dbus_message_is_signal(message.get(), request_interface, "Response") &&
          dbus_message_has_path(message.get(), path.c_str()) && dbus_message_has_sender(message.get(), portal.c_str())) {
        return chosen_path(message.get());
      }
      if (portal_vanished(message.get())) {
        logger()->warn("file dialog: the portal quit without an answer");
        return std::nullopt;
      }
    }
  }
}

std::vector<std::string> zenity_arguments(const FileDialog& dialog) {
  // Each argument reaches zenity as a string of its own without a shell, so spaces in titles and
  // file names need no quoting.
  std::vector<std::string> args{"--file-selection"};
  if (!dialog.title.empty()) {
    args.push_back("--title=" + dialog.title);
  }
  if (dialog.mode == FileDialog::Mode::save) {
    args.emplace_back("--save");
    args.emplace_back("--confirm-overwrite");
    if (!dialog.proposed_name.empty()) {
      args.push_back("--filename=" + dialog.proposed_name);
    }
  }
  for (const FileFilter& filter : dialog.filters) {
    std::string patterns;
    for (const std::string& ext : filter.extensions) {
      // The first pattern goes without a leading space: "sor" and "trc" give "*.sor *.trc".
      patterns += (patterns.empty() ? "*." : " *.") + ext;
    }
    args.push_back(fmt::format("--file-filter={} | {}", filter.name, patterns));
  }
  return args;
}

DialogResult zenity_file_dialog(const FileDialog& dialog) {
  std::vector<std::string> args = zenity_arguments(dialog);
  std::string program = "zenity";
  // Holds pointers into `program` and `args`, so both must stay alive and unchanged until the
  // spawn; the list ends with a null pointer.
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both ends out of other children started meanwhile. A stray copy of the
  // write end would hold up the end of file that read_all waits for; the duplicate on standard
  // output does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(DialogUnavailable{fmt::format("zenity: {}", std::strerror(errno))});
  }
  Fd out(fds[0]);
  Fd in(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);  // GTK's chatter
  pid_t pid = 0;
  // Searches PATH for the program and returns the error number instead of setting errno, which is
  // why the message below uses `spawned`.
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our write end must be closed before reading, or read_all would wait for ever.
  in.reset();
  if (spawned != 0) {
    return std::unexpected(DialogUnavailable{fmt::format("zenity: {}", std::strerror(spawned))});
  }

  // Read before waiting: a child blocked on a full pipe would not exit.
  std::string chosen = read_all(out.get());
  const int status = wait_for(pid);
  // The exit status has a meaning only after a normal exit, so this test precedes the others.
  if (!WIFEXITED(status)) {
    return std::unexpected(DialogUnavailable{fmt::format("zenity ended by signal {}", WTERMSIG(status))});
  }
  if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1) {
    return std::unexpected(DialogUnavailable{fmt::format("zenity exited with status {}", WEXITSTATUS(status))});
  }
  if (WEXITSTATUS(status) == 1) {
    return std::nullopt;  // cancelled
  }
  // Removes the one newline zenity adds; further white space can belong to the file name.
  if (chosen.ends_with('\n')) {
    chosen.pop_back();
  }
  if (chosen.empty()) {
    return std::nullopt;
  }
  return std::filesystem::path(chosen);
}

std::optional<std::filesystem::path> run_file_dialog(const FileDialog& dialog) {
  const DialogResult portal = portal_file_dialog(dialog);
  // Tests whether the portal could be used, not whether a file was chosen: a cancelled dialog
  // returns here as an empty path and zenity is not started.
  if (portal) {
    return *portal;
  }
  logger()->debug("file dialog: {}; trying zenity", portal.error().reason);
  const DialogResult zenity = zenity_file_dialog(dialog);
  if (zenity) {
    return *zenity;
  }
  logger()->warn("no file dialog: {}; {}", portal.error().reason, zenity.error().reason);
  return std::nullopt;
}

std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.size() < scheme.size() || !std::equal(scheme.begin(), scheme.end(), uri.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
      })) {
    return std::nullopt;
  }
  uri.remove_prefix(scheme.size());
  const std::size_t slash = uri.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") {
    return std::nullopt;
  }
  std::string path;
  for (std::size_t i = slash; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    // The second digit is read only after the first proved valid, which includes the bounds check.
    // "%20" gives 2 × 16 + 0 = 32, a space; "%C3%A9" gives the two bytes of one UTF-8 character.
    const int hi = i + 2 < uri.size() ? hex_digit(uri[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(uri[i + 2]) : -1;
    if (lo < 0 || (hi == 0 && lo == 0)) {
      return std::nullopt;  // malformed, or a NUL that would cut the path short
    }
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return std::filesystem::path(path);
}

}  // namespace taliq_desktop::ui
