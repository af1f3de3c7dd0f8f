// Linked into the instrumented vimbra-waf only, with -Wl,--wrap=_Exit. The
// process leaves through _Exit, which skips the exit handlers that would
// write the profile, so the profile is written first.
extern "C" void __gcov_dump();
extern "C" [[noreturn]] void __real__Exit(int status);

extern "C" [[noreturn]] void __wrap__Exit(int status) {
    __gcov_dump();
    __real__Exit(status);
}
