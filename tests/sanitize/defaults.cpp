// Options compiled into the checked build, so a suite fails on the first report however it
// is started (CTest, test discovery, by hand).

extern "C" char const* __asan_default_options()
{
#if VELMORA_DETECT_LEAKS
    return "halt_on_error=1:exitcode=86:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1";
#else
    // The window's engine keeps caches for the process's life; its leaks are not ours.
    return "halt_on_error=1:exitcode=86:detect_leaks=0:detect_stack_use_after_return=1";
#endif
}

extern "C" char const* __ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1:exitcode=87";
}

extern "C" char const* __lsan_default_options()
{
    return "exitcode=88";
}

// Allocations GLib and GIO make once per process on purpose (type system, the default main
// context, GIO's modules and settings backends) and never free; nothing of ours.
extern "C" char const* __lsan_default_suppressions()
{
    return "leak:g_type_register_static\n"
           "leak:g_type_register_fundamental\n"
           "leak:g_type_class_ref\n"
           "leak:g_type_add_interface_static\n"
           "leak:g_main_context_default\n"
           "leak:g_io_module\n"
           "leak:g_quark_from\n"
           "leak:libfontconfig.so\n";
}
