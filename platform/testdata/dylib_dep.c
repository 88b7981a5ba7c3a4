/* The dependency of dylib_needs_dep.c: the test loads that one without this beside it. */
int kst_dep_value(void) { return 7; }
