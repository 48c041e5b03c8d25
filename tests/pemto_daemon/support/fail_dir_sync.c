// Preloaded into a daemon under test: fails one sync of a chosen directory with EIO, as a disk
// that goes bad after a rename would. MIRVEL_FAIL_DIR_SYNC names a marker file; the first
// fsync or fdatasync of a directory holding a file of that name removes the file and fails. The
// test drops the marker into the one directory it means, just before the request it means, so
// that every other sync, before and after, goes through.
//
// It also holds one sync of a regular file, for a test that acts while a write is under way:
// MIRVEL_HOLD_FILE_SYNC names a FIFO, and the first sync of a file in a directory holding it
// opens it and waits there until the test, which sees it come by opening the other end, writes
// one byte: 'p' lets the sync go on, anything else (or the test going away) fails it with EIO,
// as a disk that cannot take the file would, before any rename.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*sync_fn)(int);

// ISO C has no cast from dlsym's object pointer to a function pointer; POSIX makes the two alike.
static sync_fn next_named(const char* name) {
  union {
    void* object;
    sync_fn function;
  } found;
  found.object = dlsym(RTLD_NEXT, name);
  return found.function;
}

static int chosen(int fd) {
  const char* marker = getenv("MIRVEL_FAIL_DIR_SYNC");
  struct stat st;
  if (!marker || !*marker || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  // Removing it is the test of whether it was there: two syncs at once cannot both fail.
  return unlinkat(fd, marker, 0) == 0;
}

// 0 when the sync of `fd` goes on as usual, else -1 with errno set: the sync was held and fails.
static int held(int fd) {
  const char* fifo = getenv("MIRVEL_HOLD_FILE_SYNC");
  struct stat st;
  if (!fifo || !*fifo || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  char* slash = strrchr(path, '/');
  if (!slash) return 0;
  *slash = '\0';
  int dir = open(slash == path ? "/" : path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  struct stat hold;
  int there = fstatat(dir, fifo, &hold, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(hold.st_mode);
  // Opened for reading, it waits for the test to open it for writing.
  int end = there ? openat(dir, fifo, O_RDONLY | O_CLOEXEC) : -1;
  if (end >= 0) unlinkat(dir, fifo, 0);
  close(dir);
  if (end < 0) return 0;
  char verdict = 0;
  while (read(end, &verdict, 1) < 0 && errno == EINTR) {
  }
  close(end);
  if (verdict == 'p') return 0;
  errno = EIO;
  return -1;
}

int fsync(int fd) {
  static sync_fn real;
  if (!real) real = next_named("fsync");
  if (chosen(fd)) {
    errno = EIO;
    return -1;
  }
  if (held(fd) != 0) return -1;
  return real(fd);
}

int fdatasync(int fd) {
  static sync_fn real;
  if (!real) real = next_named("fdatasync");
  if (chosen(fd)) {
    errno = EIO;
    return -1;
  }
  if (held(fd) != 0) return -1;
  return real(fd);
}
