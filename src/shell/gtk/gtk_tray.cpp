/*
 * Builds the tray indicator and follows the session bus for a host that can show it.
 * build_gtk_tray decodes the icon (scaled to fit ICON_MAX_SIDE, or the built-in fallback), saves
 * it into a private temporary folder that the indicator reads by name, and attaches a menu whose
 * items pass their id to the spec's handler. watch_gtk_tray_hosts follows the StatusNotifier
 * watcher's bus name; when the watcher appears it subscribes to the watcher's signals and asks
 * whether a host is registered, feeding TrayHostState, which gtk_tray_host_present then reads
 * without a bus call. Both process-wide records are used on the main thread only, and
 * remove_gtk_tray_files deletes the folder after the loop.
 */
#include "shell/gtk/gtk_tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <memory>

#include "shell/gtk/xembed_tray.h"
#include "shell/tray_host.h"
#include "shell/window_events.h"

namespace bw {

namespace {

constexpr const char* kIndicatorId = "brindlewave";
constexpr const char* kIconName = "brindlewave-tray";

// An empty span gives null. The loader is closed even when a write fails, and the pixbuf belongs
// to the loader, so it gets its own reference before the loader is released; the caller owns that
// reference.
GdkPixbuf* decode_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

GdkPixbuf* fallback_pixbuf() {
  // The pixel vector lives on the heap because the pixbuf borrows its buffer; the destroy callback
  // deletes it when the pixbuf is freed. The row stride is four bytes per pixel (RGBA, eight bits,
  // with alpha).
  auto* pixels = new std::vector<std::uint8_t>(fallback_tray_icon_rgba());
  const int side = static_cast<int>(FALLBACK_TRAY_ICON_SIDE);
  return gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, pixels);
}

// The folder of the icon file (main thread only).
std::string& icon_folder() {
  // Allocated once and never freed, so no static destructor runs for it at exit.
  static std::string* folder = new std::string();
  return *folder;
}

// One per menu item: a copy of the spec's handler and the item's id, deleted by the signal's
// destroy callback when its closure is finalised.
struct MenuHandler {
  std::function<void(std::string_view)> on_menu;
  std::string id;
};

}  // namespace

GdkPixbuf* decode_icon_png(std::span<const std::uint8_t> png, int max_side) {
  GdkPixbuf* full = decode_png(png);
  if (!full) return nullptr;
  const int width = gdk_pixbuf_get_width(full);
  const int height = gdk_pixbuf_get_height(full);
  const int side = std::max(width, height);
  // A max_side of zero or less means no limit, and an image already within the limit is returned
  // unscaled.
  if (max_side <= 0 || side <= max_side) return full;
  // Example: 1024x512 with max_side 256 gives side 1024, w = 1024*256/1024 = 256, h = 512*256/1024
  // = 128. The product is taken in long long to avoid int overflow, and the floor of 1 keeps a
  // thin image such as 1024x2 (h = 0) at least one pixel high.
  const int w = std::max(1, static_cast<int>(static_cast<long long>(width) * max_side / side));
  const int h = std::max(1, static_cast<int>(static_cast<long long>(height) * max_side / side));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, w, h, GDK_INTERP_HYPER);
  g_object_unref(full);
  return scaled;
}

Status build_gtk_tray(TraySpec spec) {
  GdkPixbuf* icon = decode_icon_png(spec.icon_png, ICON_MAX_SIDE);
  if (!icon) icon = fallback_pixbuf();

  // The indicator takes its icon by name from a folder: a private one of
  // this process.
  gchar* dir = g_dir_make_tmp("brindlewave-tray-XXXXXX", nullptr);
  if (!dir) {
    g_object_unref(icon);
    return fail(ErrorKind::Other, "cannot make a folder for the tray icon");
  }
  // Recorded so that remove_gtk_tray_files can delete the folder later.
  icon_folder() = dir;
  gchar* file = g_strdup_printf("%s/%s.png", dir, kIconName);
  const bool saved = gdk_pixbuf_save(icon, file, "png", nullptr, nullptr);
  g_object_unref(icon);
  g_free(file);
  if (!saved) {
    g_free(dir);
    return fail(ErrorKind::Other, "cannot write the tray icon");
  }

  // The icon name is given without its extension and is looked up in `dir`, where the PNG was just
  // saved.
  AppIndicator* indicator =
      app_indicator_new_with_path(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir);
  g_free(dir);
  if (!indicator) return fail(ErrorKind::Other, "cannot create the tray icon");
  app_indicator_set_title(indicator, spec.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail(ErrorKind::Other, "cannot create the tray menu");
  GtkWidget* first = nullptr;
  for (const TrayMenuItem& item : spec.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    if (!widget) return fail(ErrorKind::Other, "cannot create the tray menu item " + item.id);
    gtk_widget_set_sensitive(widget, item.enabled);
    auto* handler = new MenuHandler{spec.on_menu, item.id};
    g_signal_connect_data(
        widget, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* h = static_cast<MenuHandler*>(data);
          if (h->on_menu) h->on_menu(h->id);
        }),
        handler, [](gpointer data, GClosure*) { delete static_cast<MenuHandler*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    if (!first) first = widget;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The secondary activation runs the first item; a menu with no items leaves it unset.
  if (first) app_indicator_set_secondary_activate_target(indicator, first);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator stays for the life of the process: its reference is kept.
  return {};
}

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The tray host record and the session bus watches that keep it (main
// thread only; lives for the process).
struct TrayHostWatch {
  TrayHostState state;
  // Keeps watch_gtk_tray_hosts to a single g_bus_watch_name.
  bool started = false;
  GDBusConnection* bus = nullptr;   // while the watcher has an owner
  guint subscription = 0;           // the watcher's signals
  GCancellable* asking = nullptr;   // the question on its way, if any
};

TrayHostWatch& tray_host_watch() {
  static auto* watch = new TrayHostWatch();
  return *watch;
}

void stop_asking(TrayHostWatch& watch) {
  if (!watch.asking) return;
  // A cancelled call still runs its callback, which sees G_IO_ERROR_CANCELLED and returns without
  // touching the record.
  g_cancellable_cancel(watch.asking);
  g_object_unref(watch.asking);
  watch.asking = nullptr;
}

// Asks the watcher whether a host is registered; a newer question
// supersedes an older one.
void ask_for_host(TrayHostWatch& watch) {
  stop_asking(watch);
  watch.asking = g_cancellable_new();
  // Reads the watcher's IsStatusNotifierHostRegistered property; NO_AUTO_START keeps the call from
  // starting a watcher, and -1 uses the default timeout.
  g_dbus_connection_call(
      watch.bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, watch.asking,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // A superseded or stopped question returns here, so its answer cannot overwrite the newer
        // question's, whose cancellable now sits in `asking`.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        // The callback gets no user data, so it reaches the record through the process-wide
        // accessor.
        TrayHostWatch& w = tray_host_watch();
        if (w.asking) {
          g_object_unref(w.asking);
          w.asking = nullptr;
        }
        // A watcher that cannot answer counts as one with a host.
        bool host = true;
        if (reply) {
          GVariant* value = nullptr;
          g_variant_get(reply, "(v)", &value);
          // Only a boolean true counts as a host; a reply of any other type counts as none.
          host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        }
        g_clear_error(&error);
        w.state.host_answer(host);
      },
      nullptr);
}

// A host registered or left (StatusNotifierHostRegistered, ...Unregistered)
// or the watcher's properties changed: asked again, since several hosts may
// come and go.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                       gpointer) {
  TrayHostWatch& watch = tray_host_watch();
  // Signals arriving after the watcher has vanished are ignored.
  if (!watch.bus) return;
  // The prefix covers both StatusNotifierHostRegistered and StatusNotifierHostUnregistered.
  if (g_str_has_prefix(signal, "StatusNotifierHost") || g_strcmp0(signal, "PropertiesChanged") == 0) {
    ask_for_host(watch);
  }
}

void forget_watcher(TrayHostWatch& watch) {
  stop_asking(watch);
  if (watch.bus) {
    // The subscription is dropped before the connection it belongs to is released.
    g_dbus_connection_signal_unsubscribe(watch.bus, watch.subscription);
    g_object_unref(watch.bus);
    watch.bus = nullptr;
    watch.subscription = 0;
  }
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  TrayHostWatch& watch = tray_host_watch();
  // A watcher that reappears replaces any earlier subscription and question.
  forget_watcher(watch);
  watch.state.watcher_appeared();
  watch.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  // Every signal of the watcher's object: its own and PropertiesChanged.
  watch.subscription = g_dbus_connection_signal_subscribe(bus, kWatcherName, nullptr, nullptr, kWatcherPath,
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal,
                                                          nullptr, nullptr);
  ask_for_host(watch);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  TrayHostWatch& watch = tray_host_watch();
  forget_watcher(watch);
  watch.state.watcher_vanished();
}

}  // namespace

void watch_gtk_tray_hosts() {
  TrayHostWatch& watch = tray_host_watch();
  if (watch.started) return;
  watch.started = true;
  // The name is never unwatched; the appeared and vanished callbacks run on the main loop.
  g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                   on_watcher_vanished, nullptr, nullptr);
}

bool gtk_tray_host_present() { return tray_host_watch().state.available(xembed_tray_present); }

void remove_gtk_tray_files() {
  // Empty when no folder was recorded or it was already removed, so a second call does nothing.
  if (icon_folder().empty()) return;
  const std::string file = icon_folder() + "/" + kIconName + ".png";
  // The file goes first because g_rmdir removes only an empty folder.
  g_remove(file.c_str());
  g_rmdir(icon_folder().c_str());
  icon_folder().clear();
}

}  // namespace bw
