/*
 * Runs the shell on GTK and WebKit. It makes one toplevel window with a web view for each window
 * definition and serves the pages from the embedded page table over the application scheme. Script
 * messages from those pages go to the page route, and each is answered on the main thread. Every
 * GTK call happens on the main thread: on_main runs work there and waits for its result,
 * post_to_main queues work without waiting, and window state is read from atomics that the
 * window's own signals keep. gtk_shell_runner opens GTK and builds the shell, then run creates the
 * windows, schedules setup for the first idle turn and spins gtk_main until exit is called.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "foundation/engine_log.h"
#include "shell/gtk/gtk_tray.h"
#include "shell/gtk/page_answer_js.h"
#include "shell/gtk/page_table.h"
#include "shell/page_messages.h"
#include "shell/page_routing.h"

namespace bw {

namespace {

// One name serves both the handler registration and the detailed signal name built from it, so the
// two must stay equal.
constexpr const char* kHandlerName = "bwshell";

class GtkShell;

// Runs `work` on the main thread and waits for its result (in place when
// called there). Fails when the loop no longer runs.
struct MainThread {
  // The thread that runs gtk_main; `running` is true only while gtk_main is running.
  std::thread::id id;
  std::atomic<bool> running{false};
};

template <class T>
Result<T> on_main(MainThread& main, std::function<Result<T>()> work) {
  // On the main thread the work runs in place, since waiting on the future there would block the
  // very loop that has to run the job.
  if (std::this_thread::get_id() == main.id) return work();
  // Once the loop has stopped, queued work would never run, so the call fails instead of waiting
  // on it.
  if (!main.running.load()) return fail(ErrorKind::Other, "the event loop has ended");
  struct Job {
    std::function<Result<T>()> work;
    std::promise<Result<T>> done;
  };
  // The job lives on the heap because g_main_context_invoke_full owns the pointer and deletes it
  // through the destroy callback. The future is taken before handing the job off, since the job
  // may already be gone when the call returns.
  auto* job = new Job{std::move(work), {}};
  auto future = job->done.get_future();
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->done.set_value(j->work());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  // Blocks the calling thread until the main thread has set the result.
  return future.get();
}

// Fire and forget: it checks nothing about the loop, so callers test `running` themselves before
// posting.
void post_to_main(std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Keeps the error and drops the monostate value.
Status to_status(const Result<std::monostate>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A view with no URI yet (null) never counts as an application page.
bool is_own_page(const char* uri) { return uri != nullptr && is_app_page(uri); }

class GtkShellWindow final : public ShellWindow {
 public:
  GtkShellWindow(GtkShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }

  Status unminimize() override {
    return act([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  Status show() override {
    return act([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  Status hide() override {
    return act([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  Status set_focus() override {
    return act([](GtkWindow* w) { gtk_window_present(w); });
  }
  Status set_position(PixelPoint p) override {
    return act([p](GtkWindow* w) {
      // set_position takes physical pixels and gtk_window_move takes logical ones, so the point is
      // divided by the scale. For example, 3200,1800 at scale 2 moves to 1600,900. The scale is
      // kept at least 1, so the division never divides by zero.
      const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
      gtk_window_move(w, p.x / scale, p.y / scale);
    });
  }
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<std::optional<MonitorArea>> current_monitor() override;
  Result<PixelSize> outer_size() override;

  // The window's state as its own signals report it, kept on the main thread
  // and read from any thread: the floating-window watcher asks for it every
  // cycle, and a hop to the main thread for each answer would wake the event
  // loop for nothing.
  std::atomic<bool> exists{true};
  std::atomic<bool> minimized{false};
  std::atomic<bool> visible{false};

  // Main thread only from here on.
  Status act(std::function<void(GtkWindow*)> change);
  GtkWindow* gtk_window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  // The last button press in the page, for a drag the page asks for.
  struct Press {
    // Zero means no press has been seen yet, and a start_dragging action is then refused.
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
  } press;

 private:
  GtkShell& shell_;
  const std::string label_;
};

// GDK reports the work area in logical pixels, and multiplying by the scale gives the physical
// pixels that set_position expects. For example, a 1920x1040 work area at scale 2 becomes
// 3840x2080. A negative size is clamped to 0, and a null monitor gives no area.
std::optional<MonitorArea> monitor_area(GdkMonitor* monitor) {
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  MonitorArea out;
  out.position = {area.x * scale, area.y * scale};
  out.size = {static_cast<std::uint32_t>(std::max(0, area.width * scale)),
              static_cast<std::uint32_t>(std::max(0, area.height * scale))};
  return out;
}

// The windows' icon in the sizes a window manager or task switcher asks for,
// each scaled once from the application image; no full-size copy is kept
// (every realized window also hands its icons to the display server).
void set_default_icons(std::span<const std::uint8_t> png) {
  GdkPixbuf* largest = decode_icon_png(png, ICON_MAX_SIDE);
  if (!largest) return;
  const int side = std::max(gdk_pixbuf_get_width(largest), gdk_pixbuf_get_height(largest));
  GList* icons = g_list_append(nullptr, largest);
  // Only sizes smaller than the decoded image's longest side are added, each keeping the image's
  // proportions. A 256x128 image wanted at 64 gives 64x32.
  for (const int want : {128, 64, 48, 32, 16}) {
    if (want >= side) continue;
    const int w = std::max(1, gdk_pixbuf_get_width(largest) * want / side);
    const int h = std::max(1, gdk_pixbuf_get_height(largest) * want / side);
    if (GdkPixbuf* smaller = gdk_pixbuf_scale_simple(largest, w, h, GDK_INTERP_HYPER)) {
      icons = g_list_append(icons, smaller);
    }
  }
  gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the icons, so the list and the references made here are
  // released at once.
  g_list_free_full(icons, g_object_unref);
}

// A page message's reply, kept until it is answered (at most once, on the
// main thread).
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;

  // Answering a second time does nothing, because the reply pointer is cleared. The references
  // taken in on_page_message and the new JS value are released once the value has been handed to
  // WebKit.
  void answer(PageAnswer answer) {
    if (!reply) return;
    JSCValue* value = page_answer_to_js(context, std::move(answer));
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
  }
};

// The window map, the exit code and the setup error are shared with other threads and are guarded
// by mutex_; everything GTK-related stays on the main thread.
class GtkShell final : public ShellApp, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(AppContext context, ShellCallbacks callbacks, GtkShellAssets assets)
      : context_(std::move(context)), callbacks_(std::move(callbacks)), assets_(assets), pages_(assets.pages) {
    // gtk_shell_runner constructs the shell and calls run on this same thread, so this id is the
    // thread gtk_main runs on.
    main_.id = std::this_thread::get_id();
  }

  std::shared_ptr<ShellWindow> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

  // Gives an empty optional when there is no default display or no primary monitor.
  Result<std::optional<MonitorArea>> primary_monitor() override {
    return on_main<std::optional<MonitorArea>>(main_, [] () -> Result<std::optional<MonitorArea>> {
      GdkDisplay* display = gdk_display_get_default();
      if (!display) return std::optional<MonitorArea>();
      return monitor_area(gdk_display_get_primary_monitor(display));
    });
  }

  // Builds a call to BW_SHELL._deliver with the event name and the payload's JSON text, both as
  // string literals. Only windows that show an application page receive it. A call from another
  // thread after the loop has ended is dropped.
  void emit(std::string_view event, const JsonValue& payload) override {
    std::string script = "window.BW_SHELL&&window.BW_SHELL._deliver(";
    json_write_string(event, script);
    script += ',';
    json_write_string(json_to_text(payload), script);
    script += ");";
    auto self = shared_from_this();
    auto deliver = [self, script] {
      // The windows are copied out under the lock, and the lock is released before any WebKit call
      // is made.
      std::vector<std::shared_ptr<GtkShellWindow>> windows;
      {
        std::lock_guard lock(self->mutex_);
        for (auto& [label, w] : self->windows_) windows.push_back(w);
      }
      for (auto& w : windows) {
        if (!w->view || !is_own_page(webkit_web_view_get_uri(w->view))) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    };
    if (std::this_thread::get_id() == main_.id) {
      deliver();
    } else if (main_.running.load()) {
      post_to_main(deliver);
    }
  }

  Status build_tray(TraySpec spec) override {
    return to_status(on_main<std::monostate>(main_, [spec = std::move(spec)]() mutable -> Result<std::monostate> {
      if (auto built = build_gtk_tray(std::move(spec)); !built) return std::unexpected(built.error());
      return std::monostate{};
    }));
  }

  bool tray_available() override {
    // tray_available asks gtk_tray_host_present on the main thread.
    auto present = on_main<bool>(main_, []() -> Result<bool> { return gtk_tray_host_present(); });
    // Unknown once the loop has ended: nothing closes then anyway.
    return present.value_or(true);
  }

  // The first code recorded wins: a setup failure's exit(101) followed by exit(0) from closing
  // "main" still ends with 101. Exchanging `running` makes sure gtk_main_quit is called only once.
  void exit(int code) override {
    {
      std::lock_guard lock(mutex_);
      if (!exit_code_) exit_code_ = code;
    }
    auto quit = [this] {
      if (main_.running.exchange(false)) gtk_main_quit();
    };
    if (std::this_thread::get_id() == main_.id) {
      quit();
    } else {
      post_to_main(quit);
    }
  }

  TaskRuntime& tasks() override { return runtime_; }

  Result<int> run() {
    // Learned before the first close can ask.
    watch_gtk_tray_hosts();
    if (auto made = create_windows(); !made) return std::unexpected(made.error());
    // Setup runs from an idle callback, so it starts only once gtk_main is dispatching: its
    // on_main calls then run in place and its posted work gets processed. A failing setup records
    // its error and exits with 101.
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* shell = static_cast<GtkShell*>(data);
          if (shell->callbacks_.setup) {
            if (auto ready = shell->callbacks_.setup(shell->shared_from_this()); !ready) {
              shell->setup_error_ = ready.error();
              shell->exit(101);
            }
          }
          return G_SOURCE_REMOVE;
        },
        this);
    // Set before gtk_main so that other threads' work is queued, and cleared after it so that
    // later calls fail instead of waiting.
    main_.running = true;
    gtk_main();
    main_.running = false;
    remove_gtk_tray_files();
    // A setup error takes precedence over any exit code.
    if (setup_error_) return std::unexpected(*setup_error_);
    std::lock_guard lock(mutex_);
    return exit_code_.value_or(0);
  }

  MainThread& main_thread() { return main_; }

  // A close request of a window: true when the window-event handler keeps it open.
  bool close_requested(GtkShellWindow& w) {
    // Without a window-event handler, every close goes ahead.
    if (!callbacks_.window_event) return false;
    WindowEvent event{WindowEvent::Kind::CloseRequested, false};
    callbacks_.window_event(shared_from_this(), w, event);
    return event.prevent_close;
  }
  void on_page_message(GtkShellWindow& caller, JSCValue* value, WebKitScriptMessageReply* reply);
  void forget_window(const std::string& label);

 private:
  Status create_windows();
  void make_window(const WindowDefinition& def);
  Status window_action(const std::string& target_label, std::string_view action);

  AppContext context_;
  ShellCallbacks callbacks_;
  GtkShellAssets assets_;
  // serve_page is given this member's address, which relies on the shell staying alive for the
  // whole process, as gtk_shell_runner arranges.
  PageTable pages_;
  MainThread main_;
  WebKitWebContext* web_context_ = nullptr;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;
  std::optional<int> exit_code_;
  std::optional<Error> setup_error_;
  ThreadTaskRuntime runtime_;

  friend class GtkShellWindow;
};

// The change runs on the main thread and fails once the widget has been destroyed or the loop has
// ended.
Status GtkShellWindow::act(std::function<void(GtkWindow*)> change) {
  return to_status(on_main<std::monostate>(shell_.main_thread(), [this, change]() -> Result<std::monostate> {
    if (!gtk_window) return fail(ErrorKind::Other, "the window " + label_ + " no longer exists");
    change(gtk_window);
    return std::monostate{};
  }));
}

// Answered from the atomic without a hop to the main thread; it fails after destroy.
Result<bool> GtkShellWindow::is_minimized() {
  if (!exists.load()) return fail(ErrorKind::Other, "the window " + label_ + " no longer exists");
  return minimized.load();
}

Result<bool> GtkShellWindow::is_visible() {
  if (!exists.load()) return fail(ErrorKind::Other, "the window " + label_ + " no longer exists");
  return visible.load();
}

// A window not yet realized has no GdkWindow and gives an empty optional, so the watcher falls
// back to the primary monitor.
Result<std::optional<MonitorArea>> GtkShellWindow::current_monitor() {
  return on_main<std::optional<MonitorArea>>(shell_.main_thread(), [this]() -> Result<std::optional<MonitorArea>> {
    if (!gtk_window) return fail(ErrorKind::Other, "the window " + label_ + " no longer exists");
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk_window));
    if (!gdk) return std::optional<MonitorArea>();
    return monitor_area(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk));
  });
}

Result<PixelSize> GtkShellWindow::outer_size() {
  return on_main<PixelSize>(shell_.main_thread(), [this]() -> Result<PixelSize> {
    if (!gtk_window) return fail(ErrorKind::Other, "the window " + label_ + " no longer exists");
    GtkWidget* widget = GTK_WIDGET(gtk_window);
    // Realizing first gives a window that was never shown a GdkWindow to measure. The frame
    // extents include the decorations and are scaled to physical pixels.
    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return fail(ErrorKind::Other, "the window " + label_ + " has no size yet");
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    return PixelSize{static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
                     static_cast<std::uint32_t>(std::max(0, frame.height * scale))};
  });
}

// An empty path is served as "/". A path missing from the table gets a 404 with an empty
// text/plain body. The policy header is sent either way, and the bytes are copied into GBytes
// before the local string goes away.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const PageTable& pages = *static_cast<const PageTable*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string key = path && *path ? path : "/";
  auto content = pages.read(key);
  const std::string body = content ? std::move(*content) : std::string();
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  // Pages run only what the application ships (shell/page_routing.h).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(PAGE_CONTENT_SECURITY_POLICY).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  if (content) {
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(PageTable::content_type(key)).c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to WebKit (FALSE means not handled here), and new-window requests
  // are always ignored. Other navigations are checked with navigation_allowed, with a null URI
  // checked as "".
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (navigation_allowed(uri ? uri : "")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The window a signal belongs to, with its shell.
struct Sender {
  // The window is held weakly, so a signal that arrives after its record is gone does nothing. The
  // shell is a plain pointer because it lives for the whole process.
  GtkShell* shell;
  std::weak_ptr<GtkShellWindow> window;
};
using Closer = Sender;

gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* sender = static_cast<Sender*>(data);
  if (auto w = sender->window.lock()) sender->shell->on_page_message(*w, value, reply);
  // Returns TRUE for every message, telling WebKit that the reply is taken care of here;
  // PendingReply answers it later.
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  // Root coordinates are truncated to whole pixels. Returning FALSE lets the press go on to the
  // page.
  w->press = {e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
  return FALSE;
}

// The record a state signal updates; it may be gone while the widget winds down.
using StateRecord = std::weak_ptr<GtkShellWindow>;

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  if (auto w = static_cast<StateRecord*>(data)->lock()) {
    // Follows only the iconified bit of the new window state.
    w->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

// Shown or hidden, by us or by anyone: the record follows the widget.
void on_visible_changed(GObject* widget, GParamSpec*, gpointer data) {
  if (auto w = static_cast<StateRecord*>(data)->lock()) w->visible = gtk_widget_get_visible(GTK_WIDGET(widget)) != FALSE;
}

// Each connection owns its own heap weak pointer, which the destroy callback deletes when the
// handler is disconnected.
void connect_state_signal(GtkWidget* window, const char* signal, GCallback handler,
                          const std::shared_ptr<GtkShellWindow>& record) {
  g_signal_connect_data(
      window, signal, handler, new StateRecord(record),
      [](gpointer data, GClosure*) { delete static_cast<StateRecord*>(data); }, GConnectFlags(0));
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* closer = static_cast<Closer*>(data);
  auto w = closer->window.lock();
  if (!w) return FALSE;
  // TRUE stops the close, and FALSE lets GTK go on to destroy the window.
  return closer->shell->close_requested(*w) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* closer = static_cast<Closer*>(data);
  if (auto w = closer->window.lock()) {
    // Clearing the record makes any later act or query fail with "no longer exists". Removing
    // "main" this way ends the application.
    w->exists = false;
    w->gtk_window = nullptr;
    w->view = nullptr;
    closer->shell->forget_window(w->label());
  }
}

Status GtkShell::create_windows() {
  web_context_ = webkit_web_context_new();
  if (!web_context_) return fail(ErrorKind::Other, "cannot create the web view context");
  webkit_web_context_register_uri_scheme(web_context_, std::string(APP_SCHEME).c_str(), serve_page, &pages_, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // The scheme is marked secure and CORS-enabled in the context's security manager.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(APP_SCHEME).c_str());

  set_default_icons(assets_.icon_png);

  for (const WindowDefinition& def : context_.windows) make_window(def);
  // Shown once every window exists.
  for (const WindowDefinition& def : context_.windows) {
    if (!def.visible) continue;
    if (auto w = std::dynamic_pointer_cast<GtkShellWindow>(window(def.label)); w && w->gtk_window) {
      gtk_widget_show(GTK_WIDGET(w->gtk_window));
    }
  }
  return {};
}

void GtkShell::make_window(const WindowDefinition& def) {
  // The record is held strongly by windows_ and weakly by the signal data, so handlers become
  // no-ops once it is dropped.
  auto record = std::make_shared<GtkShellWindow>(*this, def.label);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, def.title.c_str());
  gtk_window_set_resizable(win, def.resizable);
  // The overlay title bar: the page draws the band and the buttons itself.
  gtk_window_set_decorated(win, def.decorations && !def.overlay_title_bar);
  gtk_window_set_keep_above(win, def.always_on_top);
  gtk_window_set_skip_taskbar_hint(win, def.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, def.skip_taskbar);
  gtk_window_set_accept_focus(win, TRUE);

  bool transparent = false;
  if (def.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
    // Transparency needs both an RGBA visual and a compositing screen; without them the window
    // stays opaque and the view keeps its default background.
    if (visual && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
      transparent = true;
    }
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Messages sent to this handler name arrive through the detailed signal connected below.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect_data(
      content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
      G_CALLBACK(on_message_signal),
      new Sender{this, record}, [](gpointer data, GClosure*) { delete static_cast<Sender*>(data); },
      GConnectFlags(0));
  // The API script is injected into the top frame only, at document start, and only for URLs under
  // the application page origin; an empty script is not injected at all.
  if (!assets_.page_api.empty()) {
    const std::string source(assets_.page_api);
    const std::string allow = std::string(APP_PAGE_ORIGIN) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager, so the one from creation is dropped
  // here.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The pages are flat documents without 3D or video: drawn on the CPU they
  // look the same, while composited they make each web process load and keep
  // a GL stack (about 100 MB resident per page process here).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(def.width), static_cast<int>(def.height));
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // A plain pointer to the record, unlike the other signals, which hold weak ones.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), record.get());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  connect_state_signal(window, "window-state-event", G_CALLBACK(on_window_state), record);
  connect_state_signal(window, "notify::visible", G_CALLBACK(on_visible_changed), record);
  g_signal_connect_data(
      window, "delete-event", G_CALLBACK(on_delete_event),
      new Closer{this, record}, [](gpointer data, GClosure*) { delete static_cast<Closer*>(data); }, GConnectFlags(0));
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_destroy),
      new Closer{this, record}, [](gpointer data, GClosure*) { delete static_cast<Closer*>(data); }, GConnectFlags(0));

  // The widget pointers are stored only after every signal is connected, and the record is
  // published to other threads under the lock.
  record->gtk_window = win;
  record->view = view;
  {
    std::lock_guard lock(mutex_);
    windows_[def.label] = record;
  }
  const std::string uri = std::string(APP_PAGE_ORIGIN) + "/" + def.page;
  // A page "shell.html" loads origin/shell.html, which serve_page then looks up under
  // "/shell.html".
  webkit_web_view_load_uri(view, uri.c_str());
  // Created at start also when hidden: the system window exists, unmapped.
  gtk_widget_realize(window);
}

// Erasing under the lock keeps lookups from other threads consistent; forgetting "main" exits with
// 0 unless an earlier code was already recorded.
void GtkShell::forget_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  // The application's last word is its main window.
  if (label == "main") exit(0);
}

// An action name not matched here does nothing and succeeds, while a missing or destroyed target
// fails.
Status GtkShell::window_action(const std::string& target_label, std::string_view action) {
  auto target = std::dynamic_pointer_cast<GtkShellWindow>(window(target_label));
  if (!target || !target->gtk_window) return fail(ErrorKind::Other, "no window " + target_label);
  GtkWindow* win = target->gtk_window;
  if (action == "minimize") {
    // A close goes through delete-event, so close_requested can still keep the window open.
    gtk_window_iconify(win);
  } else if (action == "close") {
    // A close the page asks for goes the way of the window's close button.
    gtk_window_close(win);
  } else if (action == "start_dragging") {
    // A drag needs the button, position and time of a real press, which on_button_press records.
    if (target->press.button == 0) return fail(ErrorKind::Other, "no button is pressed");
    gtk_window_begin_move_drag(win, static_cast<gint>(target->press.button), target->press.x_root,
                               target->press.y_root, target->press.time);
  } else if (action == "unminimize") {
    gtk_window_deiconify(win);
  } else if (action == "show") {
    gtk_widget_show(GTK_WIDGET(win));
  } else if (action == "set_focus") {
    gtk_window_present(win);
  }
  return {};
}

void GtkShell::on_page_message(GtkShellWindow& caller, JSCValue* value, WebKitScriptMessageReply* reply) {
  // The reply and the JS context are referenced here so they stay valid until the answer, possibly
  // on a later loop turn; PendingReply::answer releases both.
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  // Only the application's own pages are answered.
  if (!caller.view || !is_own_page(webkit_web_view_get_uri(caller.view))) {
    pending->answer({page_reply_error("not an application page"), nullptr});
    return;
  }
  if (!jsc_value_is_string(value)) {
    pending->answer({page_reply_error("the message is not a text"), nullptr});
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  // A null string from the conversion is read as empty text.
  std::string text = raw ? raw : "";
  g_free(raw);

  // A command's reply may come from any thread; it is carried to the main
  // thread and answered there.
  auto self = shared_from_this();
  // Answers directly on the main thread and posts from any other. After the loop has ended, the
  // answer is dropped.
  auto answer = [self, pending](PageAnswer reply) {
    if (std::this_thread::get_id() == self->main_.id) {
      pending->answer(std::move(reply));
    } else if (self->main_.running.load()) {
      post_to_main([pending, reply = std::move(reply)]() mutable { pending->answer(std::move(reply)); });
    }
  };
  PageRoute route;
  route.app = self;
  route.command = callbacks_.command;
  route.version = context_.version;
  route.window_action = [self](const std::string& target, std::string_view action) {
    return self->window_action(target, action);
  };
  // The page route decides what the text asks for; the answer callable is its only way back to the
  // page.
  route_page_message(route, caller.label(), text, std::function<void(PageAnswer)>(std::move(answer)));
}

// GTK on the display, once per process; false without a display.
bool init_gtk() { return gtk_init_check(nullptr, nullptr); }

}  // namespace

// Does nothing without a display. The text is split at its first blank line: "A\n\nB" gives
// message "A" and detail "B", and text without one is all message. Both parts go through "%s", so
// percent signs show as written.
void gtk_show_notice(const std::string& text) {
  if (!init_gtk()) return;
  // The first paragraph is the message; what follows (the detail) goes under
  // it in the dialog's plainer secondary text.
  const std::size_t cut = text.find("\n\n");
  const std::string message = text.substr(0, cut);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             message.c_str());
  if (cut != std::string::npos) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.substr(cut + 2).c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), "Brindlewave 无法启动");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Blocks in the dialog's own loop until it is closed.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

ShellRunner gtk_shell_runner(GtkShellAssets assets) {
  return [assets](AppContext context, ShellCallbacks callbacks) -> Result<int> {
    // Fails with the message text when GTK cannot open a display.
    if (!init_gtk()) {
      return fail(ErrorKind::Other, "no display to open the windows on (DISPLAY is not set or not reachable)");
    }
    // Kept alive past the loop: background threads hold copies of the handle
    // until the process ends.
    auto shell = std::make_shared<GtkShell>(std::move(context), std::move(callbacks), assets);
    (void)new std::shared_ptr<GtkShell>(shell);
    return shell->run();
  };
}

void gtk_prepare_process() {
  // GDK probes the display's GL when it opens it, which loads the software
  // GL stack (an LLVM of some 40 MB) and starts its thread pool (a thread
  // per core): for nothing, since no window of ours draws with GL (the web
  // views draw without acceleration). A GDK_GL the user set is kept.
  g_setenv("GDK_GL", "disable", FALSE);
}

}  // namespace bw
