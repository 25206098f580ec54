// The toolkit's libraries keep caches for the life of the process (fonts, the
// session bus, the accessibility bridge) that the leak checker would report at
// exit. The sanitizers read these settings on their own; our own allocations
// are still checked.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk-bridge-2.0.so\n";
}

// Allocations made through GLib only show the library that asked for them
// with full stacks.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
