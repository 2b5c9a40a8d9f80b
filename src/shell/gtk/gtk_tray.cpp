#include "shell/gtk/gtk_tray.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>

#include "shell/gtk/xembed_tray.h"
#include "shell/window_events.h"

namespace bw {

namespace {

constexpr const char* kIndicatorId = "brindlewave";
constexpr const char* kIconName = "brindlewave-tray";

GdkPixbuf* decode_png(const std::vector<std::uint8_t>& png) {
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
  auto* pixels = new std::vector<std::uint8_t>(fallback_tray_icon_rgba());
  const int side = static_cast<int>(FALLBACK_TRAY_ICON_SIDE);
  return gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4,
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, pixels);
}

// The folder of the icon file (main thread only).
std::string& icon_folder() {
  static std::string* folder = new std::string();
  return *folder;
}

struct MenuHandler {
  std::function<void(std::string_view)> on_menu;
  std::string id;
};

}  // namespace

Status build_gtk_tray(TraySpec spec) {
  GdkPixbuf* icon = decode_png(spec.icon_png);
  if (!icon) icon = fallback_pixbuf();

  // The indicator takes its icon by name from a folder: a private one of
  // this process.
  gchar* dir = g_dir_make_tmp("brindlewave-tray-XXXXXX", nullptr);
  if (!dir) {
    g_object_unref(icon);
    return fail(ErrorKind::Other, "cannot make a folder for the tray icon");
  }
  icon_folder() = dir;
  gchar* file = g_strdup_printf("%s/%s.png", dir, kIconName);
  const bool saved = gdk_pixbuf_save(icon, file, "png", nullptr, nullptr);
  g_object_unref(icon);
  g_free(file);
  if (!saved) {
    g_free(dir);
    return fail(ErrorKind::Other, "cannot write the tray icon");
  }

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
  if (first) app_indicator_set_secondary_activate_target(indicator, first);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator stays for the life of the process: its reference is kept.
  return {};
}

bool gtk_tray_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return xembed_tray_present();
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  g_object_unref(bus);
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return host;
  }
  const bool no_watcher = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  g_clear_error(&error);
  return no_watcher ? xembed_tray_present() : true;
}

void remove_gtk_tray_files() {
  if (icon_folder().empty()) return;
  const std::string file = icon_folder() + "/" + kIconName + ".png";
  g_remove(file.c_str());
  g_rmdir(icon_folder().c_str());
  icon_folder().clear();
}

}  // namespace bw
