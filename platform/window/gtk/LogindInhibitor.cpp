#include "platform/window/gtk/LogindInhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace afx {
namespace {

constexpr const char* kWhat = "shutdown:sleep";
constexpr const char* kMode = "block";

// Shared by the hold and the calls under way; the last one to go frees it.
struct Lock {
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  int fd = -1;
  bool released = false;
  std::string who, why;

  ~Lock() {
    if (fd >= 0) close(fd);
    if (bus) {
      // Our own connection, not the process's shared one: it goes with the lock.
      g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_object_unref(cancel);
  }
};

using LockRef = std::shared_ptr<Lock>;

void OnReply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<LockRef> lock(static_cast<LockRef*>(data));
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds, result, &error);
  if (!reply) {
    // Refused, or cancelled by a hold that went first: there is no lock to keep.
    g_debug("logind inhibitor: %s", error->message);
    g_error_free(error);
    return;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  g_variant_unref(reply);
  if (fds) g_object_unref(fds);
  if (fd < 0) return;
  if ((*lock)->released) {
    close(fd);  // the hold went while the answer was on its way
  } else {
    (*lock)->fd = fd;
  }
}

void OnConnected(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<LockRef> lock(static_cast<LockRef*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
  if (!bus) {
    g_debug("logind inhibitor: no system bus: %s", error->message);
    g_error_free(error);
    return;
  }
  (*lock)->bus = bus;
  if ((*lock)->released) return;
  g_dbus_connection_call_with_unix_fd_list(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", kWhat, (*lock)->who.c_str(), (*lock)->why.c_str(), kMode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, (*lock)->cancel, &OnReply, new LockRef(*lock));
}

class LogindHold final : public SessionEndHold {
 public:
  explicit LogindHold(LockRef lock) : m_lock(std::move(lock)) {}
  ~LogindHold() override {
    m_lock->released = true;
    g_cancellable_cancel(m_lock->cancel);
    if (m_lock->fd >= 0) {
      close(m_lock->fd);
      m_lock->fd = -1;
    }
  }

 private:
  LockRef m_lock;
};

}  // namespace

std::unique_ptr<SessionEndHold> InhibitShutdownAndSleep(const std::string& who, const std::string& why) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!address) return nullptr;
  auto lock = std::make_shared<Lock>();
  lock->who = who;
  lock->why = why;
  // A connection of its own, made without waiting: the process's shared one
  // would be made, and could hang, on the user-interface thread.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, lock->cancel, &OnConnected, new LockRef(lock));
  g_free(address);
  return std::make_unique<LogindHold>(std::move(lock));
}

}  // namespace afx
