// Hands the caller's descriptor straight to the global close and ignores the result.
void f(int fd) { ::close(fd); }
