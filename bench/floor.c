/* The floor: what any program that looks at every byte of a page must
 * spend. It read()s the page in 64 KiB blocks and runs one memchr sweep
 * over each block, for a byte that HTML does not hold, and writes nothing.
 *
 * usage: floor PAGE */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static char block[1 << 16];

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 2;
  long found = 0;
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) found += memchr(block, '\0', (size_t)n) != NULL;
  return found > 0;
}
