#include "gtk_shell.hpp"

#include <gsound.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <functional>
#include <future>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "event_batch.hpp"
#include "log.hpp"
#include "runtime_pool.hpp"

extern "C" {
// From the generated resource bundle (page files and the bridge script).
GResource* kestrix_resources_get_resource(void);
void kestrix_resources_register_resource(void);
}

namespace kestrix::gui {
namespace {

constexpr const char* kAppId = "com.ombrel.kestrix";
// The application action an alert's notification activates.
constexpr const char* kRaiseAction = "raise-window";
constexpr const char* kRaiseDetailed = "app.raise-window";
constexpr const char* kTitle = "Kestrix";
constexpr int kWidth = 760;
constexpr int kHeight = 450;
constexpr int kMinWidth = 500;
constexpr int kMinHeight = 300;
constexpr std::string_view kOrigin = "app://localhost/";
constexpr const char* kStartUri = "app://localhost/index.html";
constexpr const char* kContentSecurityPolicy = "default-src 'self'; style-src 'self' 'unsafe-inline';";
constexpr const char* kUiPrefix = "/com/ombrel/kestrix/ui";
constexpr const char* kBridgeResource = "/com/ombrel/kestrix/shell/bridge.js";
constexpr const char* kMessageHandler = "kestrix";
// Events go to the page in batches, at most ten a second: the cadence of the
// ladder's own updates. Every delivery makes the page lay out and paint, and
// a live market brings hundreds of prints a second; on a machine that paints
// in software, delivering once per display frame (60 a second) cost the web
// process three times the CPU of ten deliveries for the same events.
constexpr std::int64_t kDeliveryIntervalMicros = 100'000;
// What waits for the page at a time. With no bound, a flood of 76,000 trades
// a second grew the window process to 860 MB and its web process to 1.33 GB
// in a minute; with one, a producer that finds the queue full waits, which
// holds the relay back through the channels. Each delivery costs the web
// process a call of its own, and in trade floods on a loaded test machine
// (software painting) the page took the most trades in large deliveries:
// 4,000 events 6,600 a second, 2,000 3,700, 1,000 2,400, 250 sent back to
// back 2,100 (runs under different loads); a key waits behind the delivery
// being drawn (3.7 s to a new title at 2,000). 2,000 events ten times a
// second is 20,000 a second; a live market sends hundreds. The byte bound
// keeps large events (ladders of many levels) to the same order of memory.
constexpr std::size_t kMaxQueuedEvents = 2'000;
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
constexpr int kMaxPageReloads = 3;
constexpr const char* kDeliverBody =
    "if (window.__kestrixDeliver) window.__kestrixDeliver(batch); return null;";

// ---------------------------------------------------------------------------
// GLib log records -> the program's log facility.

log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput forward_glib_log(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                  gpointer) {
  const log::Level level = level_of(flags);
  if (!log::enabled(level)) return G_LOG_WRITER_HANDLED;
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].value == nullptr) continue;
    const auto* text = static_cast<const char*>(fields[i].value);
    const std::size_t len = fields[i].length < 0 ? std::char_traits<char>::length(text)
                                                 : static_cast<std::size_t>(fields[i].length);
    if (key == "MESSAGE") message = std::string_view(text, len);
    else if (key == "GLIB_DOMAIN") domain = std::string_view(text, len);
  }
  const bool webkit = domain.find("WebKit") != std::string_view::npos ||
                      domain.find("webkit") != std::string_view::npos ||
                      domain.find("JSC") != std::string_view::npos;
  const std::string_view target = webkit ? "webkit" : "gtk";
  if (domain.empty()) log::write(level, target, message);
  else log::write(level, target, std::string(domain) + ": " + std::string(message));
  return G_LOG_WRITER_HANDLED;
}

// ---------------------------------------------------------------------------
// Main-thread marshalling.

void post_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

const char* content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).substr(0, kOrigin.size()) == kOrigin;
}

// WebKit's data folders for one run, in memory and gone at exit. The page is
// local (app://) and keeps nothing, but WebKit writes a disk cache, an HSTS
// store, storage and media-key salts even so (~/.cache/com.ombrel.kestrix,
// ~/.local/share/com.ombrel.kestrix). An ephemeral data manager would keep
// them in memory, but with one the web process writes no console lines to
// standard error; so a persistent one gets a private folder under
// $XDG_RUNTIME_DIR (a tmpfs on a systemd login; /tmp without one), removed
// when the shell ends.
class WebKitDataDir {
 public:
  WebKitDataDir() {
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    const bool usable = runtime != nullptr && *runtime == '/' && std::filesystem::is_directory(runtime, ec);
    std::string pattern = std::string(usable ? runtime : g_get_tmp_dir()) + "/kestrix-webkit-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~WebKitDataDir() { remove(); }
  void remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
  WebKitDataDir(const WebKitDataDir&) = delete;
  WebKitDataDir& operator=(const WebKitDataDir&) = delete;
  // Empty when no folder could be made (WebKit then uses its defaults).
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---------------------------------------------------------------------------

class GtkShell final : public AppShell {
 public:
  explicit GtkShell(ShellConfig config)
      : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {}

  // Builds the application and the window; the page loads once the loop runs.
  std::string build() {
    app_ = gtk_application_new(kAppId, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
    // An alert's notification raises the window when clicked (its default action).
    GSimpleAction* raise = g_simple_action_new(kRaiseAction, nullptr);
    g_signal_connect(raise, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                       static_cast<GtkShell*>(self)->raise_window();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(raise));
    g_object_unref(raise);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      std::string text = error ? error->message : "cannot register the application";
      g_clear_error(&error);
      return text;
    }
    build_window();
    return {};
  }

  // --- Shell -------------------------------------------------------------

  // Waits while the page's queue is full (see EventBatch), except on the main
  // thread, which is the one that empties it.
  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    emitted_.fetch_add(1, std::memory_order_relaxed);
    const bool may_wait = std::this_thread::get_id() != main_thread_;
    if (events_.push(EventBatch::encode(event, payload), may_wait)) {
      post_main([this] { schedule_delivery(); });
    }
  }

  bool has_main_window() override { return window_alive_.load(); }

  Result<void> set_title(std::string title) override {
    return on_main([this, title = valid_utf8(title)]() -> Result<void> {
      if (window_ == nullptr) return failure<void>("the main window is closed");
      gtk_window_set_title(window_, title.c_str());
      return {};
    });
  }

  Result<void> set_always_on_top(bool enabled) override {
    return on_main([this, enabled]() -> Result<void> {
      if (window_ == nullptr) return failure<void>("the main window is closed");
      gtk_window_set_keep_above(window_, enabled ? TRUE : FALSE);
      return {};
    });
  }

  Result<void> close_window() override {
    return on_main([this]() -> Result<void> {
      if (window_ == nullptr) return failure<void>("the main window is closed");
      gtk_window_close(window_);
      return {};
    });
  }

  // Any thread; the notification and the sound start on the main thread.
  void alert_desktop(const DesktopAlert& alert) override {
    post_main([this, alert] { show_alert(alert); });
  }

  boost::asio::any_io_executor executor() override { return pool_.executor(); }
  boost::asio::any_io_executor worker_executor() override { return pool_.worker_executor(); }

  // The process ends right after this (std::_Exit, no destructors): WebKit's
  // folder goes here.
  int run() override {
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    webkit_dir_.remove();
    return status;
  }

  EventStats event_stats() override {
    return {emitted_.load(), delivered_.load(), deliveries_.load(), events_.queued_bytes()};
  }

  void run_setup(const std::shared_ptr<Shell>& self) {
    if (config_.setup) config_.setup(self);
  }

 private:
  template <class F>
  Result<void> on_main(F fn) {
    if (std::this_thread::get_id() == main_thread_) return fn();
    // A pool thread waits for the main loop; the main thread never waits.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto result = promise->get_future();
    post_main([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    return result.get();
  }

  void build_window() {
    WebKitWebsiteDataManager* data = create_data_manager(webkit_dir_.path());
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "app");
    webkit_web_context_register_uri_scheme(context, "app", &GtkShell::serve_page_file, nullptr,
                                           nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_bridge_script(content);
    g_signal_connect(content, "script-message-with-reply-received::kestrix",
                     G_CALLBACK(&GtkShell::on_command), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Accelerated compositing off: without a GPU it runs through a software
    // GL path that cost this page about a third more CPU and 110 MB more
    // memory than painting directly, for no visible gain in a page this size.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The page's console messages go to standard error (despite the setting's
    // name), one "CONSOLE LOG ..." line each; standard output stays the log.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, "settings", settings,
                                         nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);

    const GdkRGBA background{0x0e / 255.0, 0x0e / 255.0, 0x0e / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_ended),
                     nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkShell::on_load_failed), this);

    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, kTitle);
    gtk_window_set_default_size(window_, kWidth, kHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_decorated(window_, TRUE);
    gtk_window_set_keep_above(window_, FALSE);
    set_icon();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_window_destroyed), this);
    window_alive_.store(true);

    webkit_web_view_load_uri(view_, kStartUri);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    gtk_window_present(window_);
  }

  static WebKitWebsiteDataManager* create_data_manager(const std::string& dir) {
    // Persistent (not ephemeral): the web process writes console messages to
    // standard error only with a persistent data manager. Its folders are
    // this run's own (WebKitDataDir).
    const std::string data_dir = dir.empty() ? std::string() : dir + "/data";
    const std::string cache_dir = dir.empty() ? std::string() : dir + "/cache";
    auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                     data_dir.empty() ? nullptr : data_dir.c_str(), "base-cache-directory",
                     cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr));
    return manager;
  }

  static void add_bridge_script(WebKitUserContentManager* content) {
    GBytes* bytes =
        g_resources_lookup_data(kBridgeResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) {
      log::error(log::kGui, "the page bridge script is missing from the program");
      return;
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    const std::string source(data, size);
    g_bytes_unref(bytes);
    static const gchar* const allow[] = {"app://localhost/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The window's icon in each embedded size; the window system picks one.
  void set_icon() {
    GList* icons = nullptr;
    for (const char* size : {"32x32", "128x128", "256x256"}) {
      const std::string path = std::string("/com/ombrel/kestrix/icons/") + size + ".png";
      if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) {
        icons = g_list_append(icons, icon);
      }
    }
    if (icons == nullptr) return;
    gtk_window_set_icon_list(window_, icons);
    g_list_free_full(icons, g_object_unref);
  }

  // --- page files ------------------------------------------------------------

  static void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!is_app_uri(uri) || path.find("..") != std::string::npos) {
      fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "not part of the application");
      return;
    }
    if (path.empty() || path == "/") path = "/index.html";
    GBytes* bytes = g_resources_lookup_data((kUiPrefix + path).c_str(),
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) {
      fail_request(request, G_IO_ERROR_NOT_FOUND, "no such file");
      return;
    }
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    const char* type = content_type_for(path);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type);
    // fetch() sees only the header, not the response's content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // --- navigation --------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                       gpointer) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED            ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    // Reload a few times; a page that keeps failing stays blank rather than
    // restarting its web process in a loop.
    static int reloads = 0;
    if (reloads < kMaxPageReloads) {
      ++reloads;
      log::error(log::kGui, "The page's web process {}; reloading the page", why);
      webkit_web_view_load_uri(view, kStartUri);
    } else {
      log::error(log::kGui, "The page's web process {}", why);
    }
    return FALSE;
  }

  // Events wait while the page loads, so that what the backend says at start
  // (the auto-connect's connection-status) reaches the page's listeners.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->page_ready_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->page_ready_ = true;
      self->schedule_delivery();
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const bool cancelled = error != nullptr &&
                           (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                            error->domain == WEBKIT_POLICY_ERROR);
    if (!cancelled) {
      log::error(log::kGui, "The page did not load ({}): {}", uri ? uri : "",
                 error ? error->message : "unknown error");
    }
    // Nothing would ever deliver the queue otherwise.
    self->page_ready_ = true;
    self->schedule_delivery();
    return FALSE;
  }

  // --- alerts ----------------------------------------------------------------------

  void raise_window() {
    if (window_ != nullptr) gtk_window_present(window_);
  }

  // Through the desktop's notification service (GNotification picks it: the
  // freedesktop one on most desktops). One notification of ours at a time:
  // a newer alert replaces the one shown, so a storm of rules is one popup.
  void show_alert(const DesktopAlert& alert) {
    if (alert.notify && app_ != nullptr) {
      GNotification* notification = g_notification_new(valid_utf8(alert.title).c_str());
      g_notification_set_body(notification, valid_utf8(alert.body).c_str());
      g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_HIGH);
      g_notification_set_default_action(notification, kRaiseDetailed);
      g_application_send_notification(G_APPLICATION(app_), "alert", notification);
      g_object_unref(notification);
    }
    if (alert.sound) play_alert_sound();
  }

  // The sound theme's "message-new-instant" (sound-theme-freedesktop) through
  // GSound; without a sound server (or device) it fails once, says so in the
  // log and stays silent for the run: each try writes the sound library's own
  // complaints to standard error.
  void play_alert_sound() {
    if (sound_failed_) return;
    if (!sound_tried_) {
      sound_tried_ = true;
      GError* error = nullptr;
      sound_ = gsound_context_new(nullptr, &error);
      if (sound_ == nullptr) {
        log::info(log::kGui, "alert sounds off: {}", error ? error->message : "no sound context");
        g_clear_error(&error);
      }
    }
    if (sound_ == nullptr) return;
    GError* error = nullptr;
    if (!gsound_context_play_simple(sound_, nullptr, &error, GSOUND_ATTR_EVENT_ID, "message-new-instant",
                                    GSOUND_ATTR_EVENT_DESCRIPTION, "Kestrix alert", nullptr)) {
      if (!sound_failed_) log::info(log::kGui, "alert sound not played: {}", error ? error->message : "unknown error");
      sound_failed_ = true;
    }
    g_clear_error(&error);
  }

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    self->window_alive_.store(false);
    self->window_ = nullptr;
    self->view_ = nullptr;
  }

  // --- commands ------------------------------------------------------------------

  struct PendingReply {
    JSCContext* context;
    WebKitScriptMessageReply* reply;
  };

  static gboolean on_command(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Replies are built in the message's own context, never in a new one.
    auto* pending = new PendingReply{JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                     webkit_script_message_reply_ref(reply)};
    nlohmann::json request;
    if (gchar* text = jsc_value_to_json(value, 0)) {
      request = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
      finish_reply(pending, reply_error("invalid command request"));
      return TRUE;
    }
    const std::string name = request["cmd"].get<std::string>();
    nlohmann::json args = request.value("args", nlohmann::json::object());
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
      finish_reply(pending, reply_error("invalid command request: args must be an object"));
      return TRUE;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto done = [self, pending, answered](CommandReply result) {
      if (answered->exchange(true)) return;
      if (std::this_thread::get_id() == self->main_thread_) {
        finish_reply(pending, std::move(result));
      } else {
        post_main([pending, result = std::move(result)]() mutable {
          finish_reply(pending, std::move(result));
        });
      }
    };
    try {
      self->config_.route(name, args, done);
    } catch (const std::exception& e) {
      done(reply_error(std::string("command failed: ") + e.what()));
    }
    return TRUE;
  }

  static void finish_reply(PendingReply* pending, CommandReply result) {
    if (result) {
      const std::string json =
          result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_from_json(pending->context, json.c_str());
      if (value == nullptr) value = jsc_value_new_null(pending->context);
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending->reply,
                                                       valid_utf8(result.error()).c_str());
    }
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->context);
    delete pending;
  }

  // --- events --------------------------------------------------------------------

  // Main thread. The queue is armed: deliver now, or once the interval has passed
  // since the last delivery.
  void schedule_delivery() {
    if (delivering_) return;  // the running delivery continues the chain
    const std::int64_t wait = last_delivery_ + kDeliveryIntervalMicros - g_get_monotonic_time();
    if (wait <= 0) {
      deliver();
      return;
    }
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>((wait + 999) / 1000),
        [](gpointer data) -> gboolean {
          static_cast<GtkShell*>(data)->deliver();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void deliver() {
    if (!page_ready_ && view_ != nullptr) return;  // the load's end continues the chain
    std::size_t count = 0;
    std::string batch = events_.take(&count);
    if (batch.empty()) return;  // disarmed; the next event schedules again
    if (view_ == nullptr) {
      // The window is gone and the process is ending: keep draining.
      post_main([this] { deliver(); });
      return;
    }
    delivering_ = true;
    last_delivery_ = g_get_monotonic_time();
    delivered_.fetch_add(count, std::memory_order_relaxed);
    deliveries_.fetch_add(1, std::memory_order_relaxed);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
    // The call does not take the arguments over (transfer none): passed as a
    // floating reference, every batch would stay in memory for good.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, arguments, nullptr,
                                                   nullptr, nullptr, &GtkShell::on_delivered, this);
    g_variant_unref(arguments);
  }

  static void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    // A page that is not loaded yet, or is reloading, misses these events.
    g_clear_error(&error);
    self->delivering_ = false;
    self->schedule_delivery();
  }

  ShellConfig config_;
  WebKitDataDir webkit_dir_;  // WebKit's folders for this run
  const std::thread::id main_thread_;
  RuntimePool pool_{2};
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> window_alive_{false};
  EventBatch events_{kMaxQueuedEvents, kMaxQueuedBytes};
  std::atomic<std::uint64_t> emitted_{0};
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<std::uint64_t> deliveries_{0};
  // Main thread only.
  GSoundContext* sound_ = nullptr;
  bool sound_tried_ = false;
  bool sound_failed_ = false;
  bool page_ready_ = false;
  bool delivering_ = false;
  std::int64_t last_delivery_ = 0;
};

}  // namespace

ShellBuild build_gtk_shell(ShellConfig config) {
  static std::once_flag writer_once;
  std::call_once(writer_once, [] { g_log_set_writer_func(&forward_glib_log, nullptr, nullptr); });
  g_set_prgname(kAppId);
  g_set_application_name(kTitle);
  // Mesa's shader cache (~/.cache/mesa_shader_cache) holds nothing worth
  // keeping for a window that paints without the GPU; the web process
  // inherits the setting. One the user set stays.
  g_setenv("MESA_SHADER_CACHE_DISABLE", "true", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::string("cannot open display: ") + (display ? display : "");
  }
  kestrix_resources_register_resource();
  auto shell = std::make_shared<GtkShell>(std::move(config));
  if (std::string error = shell->build(); !error.empty()) return error;
  shell->run_setup(shell);
  return shell;
}

}  // namespace kestrix::gui
