/*
 * Creates a file through std::ofstream, whose destructor closes it on return.
 */
#include <fstream>
void f() { std::ofstream out("x"); }
