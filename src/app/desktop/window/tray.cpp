#include "app/desktop/window/tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/log.h"

namespace sivo::app::desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kIconSize = 32;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The icon: a filled disc in the product's accent colour on transparency, as ARGB32 in network
// byte order (what the item's pixmap format wants).
GVariant* icon_pixmap() {
  std::vector<guchar> pixels(kIconSize * kIconSize * 4, 0);
  const double centre = (kIconSize - 1) / 2.0;
  for (int y = 0; y < kIconSize; ++y)
    for (int x = 0; x < kIconSize; ++x) {
      const double d = std::hypot(x - centre, y - centre);
      if (d > kIconSize / 2.0 - 1) continue;
      guchar* p = &pixels[static_cast<size_t>((y * kIconSize + x) * 4)];
      p[0] = 0xff;                       // alpha
      p[1] = d < 6 ? 0xff : 0x4f;        // red
      p[2] = d < 6 ? 0xff : 0x46;        // green
      p[3] = d < 6 ? 0xff : 0xe5;        // blue
    }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixels.data(), pixels.size(), 1);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&builder, "(ii@ay)", kIconSize, kIconSize, bytes);
  return g_variant_builder_end(&builder);
}

class StatusNotifierTray final : public Tray {
 public:
  explicit StatusNotifierTray(TrayActions actions) : actions_(std::move(actions)) {}

  ~StatusNotifierTray() override {
    if (registration_ && connection_) g_dbus_connection_unregister_object(connection_, registration_);
    if (owner_) g_bus_unown_name(owner_);
    if (menu_server_) g_object_unref(menu_server_);
    if (connection_) g_object_unref(connection_);
  }

  bool build() {
    GError* error = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection_) {
      log::err(std::string("[Sivo] No tray: no session bus (") + (error ? error->message : "unknown") + ")");
      if (error) g_error_free(error);
      return false;
    }
    build_menu();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_method, &StatusNotifierTray::on_property,
                                                nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(connection_, kItemPath, info->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(info);
    if (!registration_) {
      log::err(std::string("[Sivo] No tray: ") + (error ? error->message : "cannot export the tray item"));
      if (error) g_error_free(error);
      return false;
    }
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    owner_ = g_bus_own_name_on_connection(connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          &StatusNotifierTray::on_name_acquired, nullptr, this, nullptr);
    return true;
  }

 private:
  void build_menu() {
    menu_server_ = dbusmenu_server_new(kMenuPath);
    DbusmenuMenuitem* root = dbusmenu_menuitem_new_with_id(0);
    auto add = [&](int id, const char* label) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(id);
      if (label) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&StatusNotifierTray::on_item), this);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      }
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    };
    add(kTrayOpenId, "Open Sivo");
    add(kTrayNewChatId, "New Chat");
    add(kTraySeparatorId, nullptr);
    add(kTrayQuitId, "Quit");
    dbusmenu_server_set_root(menu_server_, root);
    g_object_unref(root);
  }

  static void on_item(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const int id = dbusmenu_menuitem_get_id(item);
    const auto& action = id == kTrayOpenId      ? self->actions_.open
                         : id == kTrayNewChatId ? self->actions_.new_chat
                         : id == kTrayQuitId    ? self->actions_.quit
                                                : self->no_action_;
    if (action) action();
  }

  // Registers with the tray host once the name is ours; without a host, says so once.
  static void on_name_acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    g_dbus_connection_call(
        connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "RegisterStatusNotifierItem", g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            log::out("[Sivo] Tray icon registered");
            g_variant_unref(reply);
            return;
          }
          log::err("[Sivo] WARNING: no system tray host (StatusNotifierWatcher) on the session bus; the tray icon "
                   "is not shown");
          if (error) g_error_free(error);
        },
        self);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const std::string name = method;
    // Activate is the left click: the window comes to the front. The menu opens on the host's
    // right click by itself; the other calls do nothing.
    if (name == "Activate" && self->actions_.open) self->actions_.open();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer) {
    const std::string name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("sivora");
    if (name == "Title") return g_variant_new_string("Sivora");
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "IconName") return g_variant_new_string("");
    if (name == "IconPixmap") return icon_pixmap();
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "ToolTip") {
      GVariantBuilder empty;
      g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &empty, "Sivora", "");
    }
    return nullptr;
  }

  TrayActions actions_;
  std::function<void()> no_action_;
  GDBusConnection* connection_ = nullptr;
  DbusmenuServer* menu_server_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  std::string bus_name_;
};

}  // namespace

std::unique_ptr<Tray> start_tray(TrayActions actions) {
  auto tray = std::make_unique<StatusNotifierTray>(std::move(actions));
  if (!tray->build()) return nullptr;
  return tray;
}

}  // namespace sivo::app::desktop
