// Debian's cpp-httplib (behind the loopback fake servers) is a shared library built without
// ThreadSanitizer: its thread pool's hand-offs are invisible to the sanitizer and show up as races
// between its own workers. Nothing of ours runs in those frames.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "race:libcpp-httplib.so\n";
}
#endif
