// Reports ThreadSanitizer cannot judge, set aside in every test program.
//
// The stand-in services run on cpp-httplib, a shared library of the system
// built without the sanitizer. The sanitizer sees the memcpy and memcmp that
// library calls, but not its inline atomics: when two server threads parse
// their first request at the same moment, one builds the parser's static table
// of method names under its guard, and the other, finding the guard already
// set by an acquire load the sanitizer never sees, reads the table, which
// shows as a race. A report is set aside when one of its accesses is made by
// that library's own code; races between accesses of code built here are
// still reported.
extern "C" const char* __tsan_default_suppressions();

extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
