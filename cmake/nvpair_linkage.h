// libspl's assert.h, on the include path for libnvpair's headers, stands in
// for the system one and declares its failure routine without C linkage.
// C++ code that asserts (ours, or a header library's) would then reference a
// mangled name libnvpair does not define; declared here first, the routine
// keeps C linkage in every later declaration.
#ifdef __cplusplus
extern "C" void libspl_assertf(const char* file, const char* func, int line, const char* format, ...);
#endif
