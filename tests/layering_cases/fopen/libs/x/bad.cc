// Makes a direct call to std::fopen, opening "a" for reading.
void f() { FILE* f = std::fopen("a", "r"); }
