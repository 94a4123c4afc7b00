// Sanitizer defaults for this suite, which runs GLib and GStreamer in-process.
//
// GLib allocates tables in its library constructor and keeps them for the life of the process; LeakSanitizer
// reports them as lost. Only allocations made while shared libraries initialise are let go, and full stacks
// are recorded so that the rule can see where an allocation came from; every other leak still fails the run.
extern "C" {

const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }

}  // extern "C"
