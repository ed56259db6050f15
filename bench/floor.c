/* The floors: what any program that lists a page must spend.
 *
 * floor PAGE                          the read floor: read()s the page in
 *                                     64 KiB blocks and runs one memchr
 *                                     sweep over each block, for a byte
 *                                     that HTML does not hold.
 * floor PAGE SECTION_BYTES ECHO_BYTES the floor of the whole job: the same
 *                                     reads, and as many bytes as the
 *                                     tool's echo written to standard
 *                                     output as the page goes by, and as
 *                                     its section appended to out.txt at
 *                                     the end, in 64 KiB writes. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char block[1 << 16];
static char output[1 << 16];

static int write_out(int fd, long long n) {
  while (n > 0) {
    ssize_t put = write(fd, output, n < (long long)sizeof output ? (size_t)n : sizeof output);
    if (put <= 0) return -1;
    n -= put;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return 2;
  int fd = open(argv[1], O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 2;
  long long section = argc == 4 ? atoll(argv[2]) : 0, echo = argc == 4 ? atoll(argv[3]) : 0;
  memset(output, 'x', sizeof output);
  long found = 0;
  long long read_so_far = 0, echoed = 0;
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) {
    found += memchr(block, '\0', (size_t)n) != NULL;
    read_so_far += n;
    /* The echo goes out in whole blocks as the page's entries are found. */
    long long due = st.st_size > 0 ? echo * read_so_far / st.st_size : echo;
    while (due - echoed >= (long long)sizeof output) {
      if (write_out(STDOUT_FILENO, sizeof output) != 0) return 2;
      echoed += sizeof output;
    }
  }
  if (write_out(STDOUT_FILENO, echo - echoed) != 0) return 2;
  if (section > 0) {
    int report = open("out.txt", O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (report < 0 || write_out(report, section) != 0 || close(report) != 0) return 2;
  }
  return found > 0;
}
