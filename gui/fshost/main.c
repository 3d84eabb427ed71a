/* zelvo-fshost: exists only to carry the file manager extension, which is
 * loaded from inside the program's package; it starts no event loop and
 * ends at once with 0. */
int main(void) { return 0; }
