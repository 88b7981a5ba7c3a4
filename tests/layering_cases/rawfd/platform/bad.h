/* Holds a raw descriptor as a plain int, -1 meaning none. */
struct S {
  int fd = -1;
};
