/* Preloaded into the agent by bench/fleet_bench.py: counts the UDP datagrams the process sends
 * (every SNMP request, resends included) and keeps the running total, as decimal text, in the
 * file named by UDP_COUNT_FILE, rewritten every 50 ms. Datagrams of other socket types pass
 * uncounted. Built by the bench itself: cc -shared -fPIC -O2 -o udp_count.so udp_count_preload.c -ldl -lpthread */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static atomic_ulong sent;

static int is_udp(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to, socklen_t tolen) {
    static ssize_t (*real)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
    if (!real) real = dlsym(RTLD_NEXT, "sendto");
    if (is_udp(fd)) atomic_fetch_add(&sent, 1);
    return real(fd, buf, len, flags, to, tolen);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    static ssize_t (*real)(int, const struct msghdr*, int);
    if (!real) real = dlsym(RTLD_NEXT, "sendmsg");
    if (is_udp(fd)) atomic_fetch_add(&sent, 1);
    return real(fd, msg, flags);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static ssize_t (*real)(int, const void*, size_t, int);
    if (!real) real = dlsym(RTLD_NEXT, "send");
    if (is_udp(fd)) atomic_fetch_add(&sent, 1);
    return real(fd, buf, len, flags);
}

static void* writer(void* path) {
    int fd = open((const char*)path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return NULL;
    for (;;) {
        char text[32];
        int n = snprintf(text, sizeof text, "%-20lu\n", atomic_load(&sent));
        pwrite(fd, text, (size_t)n, 0);
        usleep(50000);
    }
    return NULL;
}

__attribute__((constructor)) static void start(void) {
    const char* path = getenv("UDP_COUNT_FILE");
    if (!path) return;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&t, &attr, writer, strdup(path));
}
