// Test tool: a panel's tray on the session bus, as far as an application
// sees it. It owns org.kde.StatusNotifierWatcher, takes every item's
// registration and says that a host shows them (IsStatusNotifierHostRegistered
// true). Prints "ready" once it owns the name; runs until it is killed.
//
// With "--no-host" the watcher says that no host is registered; with
// "--xembed" the tool also owns the XEmbed tray selection of the display's
// screen, as an older panel's tray does (nothing more of that protocol).
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool host_registered = true;

bool own_xembed_selection() {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const int screen = DefaultScreen(x);
  const Window owner = XCreateSimpleWindow(x, RootWindow(x, screen), 0, 0, 1, 1, 0, 0, 0);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom selection = XInternAtom(x, name.c_str(), False);
  XSetSelectionOwner(x, selection, owner, CurrentTime);
  XSync(x, False);
  // The display stays open: the selection is owned while the tool runs.
  return XGetSelectionOwner(x, selection) == owner;
}

constexpr const char* kInterface = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GPtrArray* items() {
  static GPtrArray* list = g_ptr_array_new_with_free_func(g_free);
  return list;
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names its object path, or its bus name; the watcher lists "<bus name><path>".
    gchar* item = service[0] == '/' ? g_strconcat(sender, service, nullptr) : g_strdup(service);
    g_ptr_array_add(items(), item);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(host_registered);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items()->len; ++i) {
    g_variant_builder_add(&list, "s", static_cast<const gchar*>(g_ptr_array_index(items(), i)));
  }
  return g_variant_builder_end(&list);
}

const GDBusInterfaceVTable kVTable = {on_call, on_get, nullptr, {nullptr}};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-host") == 0) {
      host_registered = false;
    } else if (std::strcmp(argv[i], "--xembed") == 0) {
      if (!own_xembed_selection()) {
        std::fprintf(stderr, "tray_host: cannot own the XEmbed tray selection\n");
        return 1;
      }
    }
  }
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
  GDBusConnection* bus = node ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error) : nullptr;
  if (!bus || !g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable,
                                                 nullptr, nullptr, &error)) {
    std::fprintf(stderr, "tray_host: %s\n", error ? error->message : "no session bus");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        std::fprintf(stderr, "tray_host: the watcher's name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(data));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
