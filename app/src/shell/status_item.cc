/*
 * Publishes a tray icon over the session D-Bus through the StatusNotifierItem interface, with a
 * two-entry dbusmenu menu. create() builds a heap State that every bus and menu callback receives
 * as user data. It exports the item object and the menu server, then asks to own a per-process bus
 * name and watches for the watcher service. Registration with the watcher happens once both the
 * name is owned and the watcher is present, whichever callback comes last. set_tooltip updates
 * State and emits NewToolTip so hosts read the property again, and the destructor undoes the
 * registrations in reverse order.
 */
#include "shell/status_item.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shell/context.h"
#include "shell/identity.h"

namespace shell {

namespace {

// The Menu property returns kMenuPath so hosts can find the menu served there.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// create() takes node->interfaces[0], so this interface must stay the first in the XML.
constexpr const char* kIntrospection = R"XML(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)XML";

// dbus_id is the numeric item id on the bus; id is the string handed to Hooks::menu.
struct MenuEntry {
  int dbus_id;
  const char* id;
  const char* label;
};
// Ids 1 and 2 reach the hook as "open" and "quit".
constexpr MenuEntry kMenu[] = {{1, "open", "Open ZUB Backup"}, {2, "quit", "Quit (disconnects your AI)"}};

}  // namespace

// Reached from callbacks through a raw pointer; the destructor removes every registration before
// s_ frees it.
struct StatusItem::State {
  StatusItem::Hooks hooks;
  std::string name;
  // Stays the product name until set_tooltip replaces it.
  std::string tooltip = std::string(kProductName);
  GVariant* pixmap = nullptr;  // a(iiay), floating reference sunk
  GDBusConnection* bus = nullptr;
  guint object_id = 0, own_id = 0, watch_id = 0;
  // Each flag is set and cleared by its own bus callback, and registration needs both.
  bool name_owned = false, watcher_present = false;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;

  // Both appearance callbacks call this, so the first to arrive does nothing and the second makes
  // the call; a watcher that vanishes and returns triggers it again.
  void register_with_watcher() {
    if (!name_owned || !watcher_present) return;
    // the answer is not needed: a watcher that refuses leaves the item unseen
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }

  // Builds a new value for each Get, except IconPixmap, which returns an extra reference to the
  // shared pixmap. Unknown names give nullptr, which on_get_property turns into an UnknownProperty
  // error.
  GVariant* property(const char* p) const {
    const std::string_view n = p;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(std::string(kWindowLabel).c_str());
    if (n == "Title") return g_variant_new_string(std::string(kProductName).c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string("");
    if (n == "IconPixmap") return g_variant_ref(pixmap);
    if (n == "ToolTip") {
      // The ToolTip structure is icon name, pixmaps, title and text; only the title slot carries
      // the tooltip, with an empty pixmap array.
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                           tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }
};

namespace {

// a(iiay) with one 32 x 32 image, ARGB32 in network byte order
GVariant* make_pixmap(const std::vector<std::uint8_t>& rgba) {
  // Reorders each pixel from R,G,B,A to A,R,G,B: 10,20,30,255 becomes 255,10,20,30, which is
  // ARGB32 with the most significant byte first.
  std::vector<std::uint8_t> argb(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariant* image = g_variant_new("(ii@ay)", kIconSize, kIconSize, bytes);
  // Sinking the floating array gives State a strong reference, which the destructor drops.
  return g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &image, 1));
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<StatusItem::State*>(data);
  // Every method gets an empty reply first, so ContextMenu, SecondaryActivate and Scroll succeed
  // and do nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // the menu belongs to the host's secondary click; only Activate shows the window
  if (std::string_view(method) == "Activate" && s->hooks.activate) s->hooks.activate();
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                          gpointer data) {
  GVariant* v = static_cast<StatusItem::State*>(data)->property(name);
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

// No set_property handler, so every property is read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {nullptr}};

}  // namespace

StatusItem::StatusItem(std::unique_ptr<State> s) : s_(std::move(s)) {}

zub::Result<std::unique_ptr<StatusItem>> StatusItem::create(const std::vector<std::uint8_t>& icon_rgba, Hooks hooks) {
  auto s = std::make_unique<State>();
  s->hooks = std::move(hooks);
  // The process id keeps names apart: pid 4242 gives "org.kde.StatusNotifierItem-4242-1".
  s->name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  // Built before any bus work, so IconPixmap is ready as soon as the object is exported.
  s->pixmap = make_pixmap(icon_rgba);

  GError* err = nullptr;
  s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!s->bus) {
    std::string m = std::string("the status-bar icon needs the session bus: ") + err->message;
    g_error_free(err);
    return zub::Error::other(m);
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // s.get() stays valid after the move into StatusItem because the State itself stays on the heap.
  s->object_id = g_dbus_connection_register_object(s->bus, kItemPath, node->interfaces[0], &kVTable, s.get(),
                                                   nullptr, &err);
  g_dbus_node_info_unref(node);
  if (s->object_id == 0) {
    std::string m = std::string("the status-bar icon cannot be exported: ") + err->message;
    g_error_free(err);
    return zub::Error::other(m);
  }

  s->menu_root = dbusmenu_menuitem_new();
  for (const MenuEntry& e : kMenu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(e.dbus_id);
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.label);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    // An activation looks up the item's numeric id in kMenu and passes the matching string id to
    // Hooks::menu.
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* chosen, guint, gpointer data) {
                       auto* st = static_cast<State*>(data);
                       const gint id = dbusmenu_menuitem_get_id(chosen);
                       for (const MenuEntry& m : kMenu)
                         if (m.dbus_id == id && st->hooks.menu) st->hooks.menu(m.id);
                     }),
                     s.get());
    dbusmenu_menuitem_child_append(s->menu_root, item);
    // Drops the creation reference; the root keeps the child after the append.
    g_object_unref(item);
  }
  s->menu_server = dbusmenu_server_new(kMenuPath);
  if (!s->menu_server) return zub::Error::other("the status-bar menu cannot be made");
  dbusmenu_server_set_root(s->menu_server, s->menu_root);

  // Owning and watching finish asynchronously on the main loop, so create() returns before either
  // callback runs.
  s->own_id = g_bus_own_name_on_connection(
      s->bus, s->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* st = static_cast<State*>(data);
        st->name_owned = true;
        st->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->name_owned = false; }, s.get(),
      nullptr);
  s->watch_id = g_bus_watch_name_on_connection(
      s->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* st = static_cast<State*>(data);
        st->watcher_present = true;
        st->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->watcher_present = false; },
      s.get(), nullptr);
  return std::unique_ptr<StatusItem>(new StatusItem(std::move(s)));
}

// Unwatching and unowning go first, so no name callback can reach State while it is torn down.
StatusItem::~StatusItem() {
  if (s_->watch_id) g_bus_unwatch_name(s_->watch_id);
  if (s_->own_id) g_bus_unown_name(s_->own_id);
  if (s_->menu_server) g_object_unref(s_->menu_server);
  if (s_->menu_root) g_object_unref(s_->menu_root);
  if (s_->object_id) g_dbus_connection_unregister_object(s_->bus, s_->object_id);
  if (s_->pixmap) g_variant_unref(s_->pixmap);
  if (s_->bus) g_object_unref(s_->bus);
}

void StatusItem::set_tooltip(std::string text) {
  s_->tooltip = std::move(text);
  // A null destination broadcasts the signal; hosts then fetch ToolTip, which property() builds
  // from the new text.
  g_dbus_connection_emit_signal(s_->bus, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
}

const std::string& StatusItem::bus_name() const { return s_->name; }

}  // namespace shell
