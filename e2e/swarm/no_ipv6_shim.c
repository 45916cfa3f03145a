/* Loaded with LD_PRELOAD into a tracker under test, it makes the system one without IPv6: no
   IPv6 socket can be made (EAFNOSUPPORT, as on a kernel booted with ipv6.disable=1). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>

typedef int (*SocketCall)(int, int, int);

int socket(int domain, int type, int protocol) {
  static SocketCall system_socket;
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (system_socket == NULL) *(void**)&system_socket = dlsym(RTLD_NEXT, "socket");
  return system_socket(domain, type, protocol);
}
