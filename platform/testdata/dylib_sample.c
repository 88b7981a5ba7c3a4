/* A tiny library for the dynamic-library tests: two exports to look up. */
int kst_sample_add(int a, int b) { return a + b; }
int kst_sample_value = 42;
