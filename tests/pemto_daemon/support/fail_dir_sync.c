// Preloaded into a daemon under test: fails one sync of a chosen directory with EIO, as a disk
// that goes bad after a rename would. MIRVEL_FAIL_DIR_SYNC names a marker file; the first
// fsync or fdatasync of a directory holding a file of that name removes the file and fails. The
// test drops the marker into the one directory it means, just before the request it means, so
// that every other sync, before and after, goes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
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

int fsync(int fd) {
  static sync_fn real;
  if (!real) real = next_named("fsync");
  if (chosen(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static sync_fn real;
  if (!real) real = next_named("fdatasync");
  if (chosen(fd)) {
    errno = EIO;
    return -1;
  }
  return real(fd);
}
