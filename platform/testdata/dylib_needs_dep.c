/* A library that needs another one, found through RUNPATH $ORIGIN as plugins find theirs. */
int kst_dep_value(void);
int kst_needs_dep_value(void) { return kst_dep_value() * 6; }
