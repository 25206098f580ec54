// A stand-in for logind's Inhibit on a private bus, for the session-hold
// tests: `fake-logind ADDRESS [--hold-reply]`. It says on stdout "ready",
// then for each call "Inhibit what|who|why|mode", and "released" once every
// copy of the descriptor it handed out is closed. With --hold-reply it answers
// a call only after a line on stdin; it ends when stdin ends.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg name="what" type="s" direction="in"/>
      <arg name="who" type="s" direction="in"/>
      <arg name="why" type="s" direction="in"/>
      <arg name="mode" type="s" direction="in"/>
      <arg name="fd" type="h" direction="out"/>
    </method>
  </interface>
</node>)xml";

bool g_holdReply = false;
GDBusMethodInvocation* g_held = nullptr;
GMainLoop* g_loop = nullptr;

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void Reply(GDBusMethodInvocation* invocation) {
  int ends[2];
  if (pipe(ends) != 0) {
    g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "pipe failed");
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
  close(ends[1]);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
  g_object_unref(fds);
  // The read end sees the hang-up once the last copy of the write end is closed.
  g_unix_fd_add(ends[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                [](gint fd, GIOCondition, gpointer) -> gboolean {
                  Say("released");
                  close(fd);
                  return G_SOURCE_REMOVE;
                },
                nullptr);
}

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Inhibit") != 0) return;
  const gchar *what, *who, *why, *mode;
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  gchar* line = g_strdup_printf("Inhibit %s|%s|%s|%s", what, who, why, mode);
  Say(line);
  g_free(line);
  if (g_holdReply) {
    g_held = invocation;
  } else {
    Reply(invocation);
  }
}

gboolean OnStdin(gint fd, GIOCondition, gpointer) {
  char buffer[64];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
  }
  if (g_held) {
    Reply(g_held);
    g_held = nullptr;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake-logind ADDRESS [--hold-reply]\n");
    return 2;
  }
  g_holdReply = argc > 2 && std::strcmp(argv[2], "--hold-reply") == 0;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "fake-logind: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&OnCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    std::fprintf(stderr, "fake-logind: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &OnStdin, nullptr);
  Say("ready");
  g_main_loop_run(g_loop);
  return 0;
}
