// Under the leak checker (address-sanitizer builds), the suppressions the tool carries itself:
// a plot's text goes through cairo to fontconfig, which keeps its configuration, font list and
// pattern caches until the process ends, by design, and frees none of them at exit. Nothing
// else is suppressed, so that a leak of the tool's own still fails a run. The test presets give
// the same rule in tools/morvex/tests/lsan_suppressions.txt for the other programs they run.
#if defined(__SANITIZE_ADDRESS__)
#define MORVEX_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEX_LEAK_CHECKER 1
#endif
#endif

#ifdef MORVEX_LEAK_CHECKER
// The leak checker asks the executable for this at start-up; the name is the runtime's, and the
// definition must be visible to it (the build hides other symbols).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
// The list of suppressions used is not printed: a plot's run says nothing more than it would
// without the checker.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
