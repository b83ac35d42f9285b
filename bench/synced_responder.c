#define _GNU_SOURCE
// The least any HTTP service can do when it promises "on disk before the answer": one epoll thread
// reads requests and gathers their bodies; one sync thread writes what has gathered to a file and
// fdatasyncs it (a group commit), and only then are the requests it carried answered, with the
// same fixed document as the plain ceiling responder. Beside that responder, in the same run, it
// shows what the disk leaves of the machine's ceiling for a durable answer.
//
//   synced_responder PORT FILE
//
// The file is written whole once at start, so that each sync overwrites blocks already allocated,
// the cheapest case (a database's recycled log). One request at a time per connection, as wrk
// sends them.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#define FILE_BYTES (64L << 20)

typedef struct {
  int fd;
  int waiting;  // requests read and not answered yet; loop thread only
  int closed;   // the peer left; freed once nothing waits; loop thread only
  size_t len;
  char buf[65536];
} conn_t;

typedef struct {
  char* bytes;
  size_t used, capacity;
  conn_t** conns;
  size_t count, room;
} batch_t;

static const char RESP[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 45\r\n\r\n"
                           "{\"message_ids\":[\"1hiy925397\"],\"success\":true}";

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t gathered = PTHREAD_COND_INITIALIZER;
static batch_t gathering, synced;  // guarded by lock
static int wake, file;

static void* grow(void* block, size_t* room, size_t need, size_t unit) {
  if (need <= *room) return block;
  size_t next = *room ? *room : 1024;
  while (next < need) next *= 2;
  block = realloc(block, next * unit);
  if (!block) {
    perror("realloc");
    exit(1);
  }
  *room = next;
  return block;
}

static void push(batch_t* batch, conn_t* const* conns, size_t count) {
  batch->conns = grow(batch->conns, &batch->room, batch->count + count, sizeof *batch->conns);
  memcpy(batch->conns + batch->count, conns, count * sizeof *conns);
  batch->count += count;
}

static void* syncThread(void* unused) {
  (void)unused;
  batch_t writing = {0};
  off_t offset = 0;
  for (;;) {
    pthread_mutex_lock(&lock);
    while (gathering.count == 0) pthread_cond_wait(&gathered, &lock);
    batch_t swap = gathering;
    gathering = writing;
    writing = swap;
    gathering.used = gathering.count = 0;
    pthread_mutex_unlock(&lock);

    if (offset + (off_t)writing.used > FILE_BYTES) offset = 0;
    if (pwrite(file, writing.bytes, writing.used, offset) != (ssize_t)writing.used || fdatasync(file) != 0) {
      perror("write and sync");
      exit(1);
    }
    offset += (off_t)writing.used;

    pthread_mutex_lock(&lock);
    push(&synced, writing.conns, writing.count);
    pthread_mutex_unlock(&lock);
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }
  return NULL;
}

static void release(conn_t* c) {
  if (c->closed && c->waiting == 0) free(c);
}

// Answers every request whose body is on disk now.
static void answerSynced(batch_t* answering) {
  uint64_t count;
  (void)!read(wake, &count, sizeof count);
  pthread_mutex_lock(&lock);
  batch_t swap = synced;
  synced = *answering;
  *answering = swap;
  synced.count = 0;
  pthread_mutex_unlock(&lock);
  for (size_t i = 0; i < answering->count; i++) {
    conn_t* c = answering->conns[i];
    c->waiting--;
    if (!c->closed) (void)!write(c->fd, RESP, sizeof RESP - 1);
    release(c);
  }
}

// Hands every whole request in the connection's buffer to the sync thread.
static void gather(conn_t* c) {
  for (;;) {
    char* end = memmem(c->buf, c->len, "\r\n\r\n", 4);
    if (!end) return;
    size_t head = (size_t)(end - c->buf) + 4, body = 0;
    char* length = strcasestr(c->buf, "content-length:");
    if (length && length < end) body = strtoul(length + 15, NULL, 10);
    if (body > sizeof c->buf - 1 - head) {
      fprintf(stderr, "body of %zu bytes is beyond this responder\n", body);
      exit(1);
    }
    if (c->len < head + body) return;
    pthread_mutex_lock(&lock);
    gathering.bytes = grow(gathering.bytes, &gathering.capacity, gathering.used + body, 1);
    memcpy(gathering.bytes + gathering.used, c->buf + head, body);
    gathering.used += body;
    push(&gathering, &c, 1);
    pthread_mutex_unlock(&lock);
    pthread_cond_signal(&gathered);
    c->waiting++;
    memmove(c->buf, c->buf + head + body, c->len - head - body);
    c->len -= head + body;
    c->buf[c->len] = 0;
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: synced_responder PORT FILE\n");
    return 2;
  }
  file = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (file < 0) {
    perror(argv[2]);
    return 1;
  }
  char* zeros = calloc(1, 1 << 20);
  for (long at = 0; at < FILE_BYTES; at += 1 << 20) {
    if (write(file, zeros, 1 << 20) != 1 << 20) {
      perror(argv[2]);
      return 1;
    }
  }
  fsync(file);
  free(zeros);
  wake = eventfd(0, EFD_NONBLOCK);
  pthread_t syncer;
  pthread_create(&syncer, NULL, syncThread, NULL);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)atoi(argv[1]));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) < 0) {
    perror("bind");
    return 1;
  }
  listen(listener, 1024);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  ev.data.ptr = &wake;
  epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  struct epoll_event events[256];
  batch_t answering = {0};
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; i++) {
      if (events[i].data.ptr == NULL) {
        int fd;
        while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          conn_t* c = calloc(1, sizeof(conn_t));
          c->fd = fd;
          struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        }
        continue;
      }
      if (events[i].data.ptr == &wake) {
        answerSynced(&answering);
        continue;
      }
      conn_t* c = events[i].data.ptr;
      ssize_t r = read(c->fd, c->buf + c->len, sizeof c->buf - 1 - c->len);
      if (r <= 0) {
        // Closing removes the socket from epoll; the connection is freed once its waiting
        // requests are answered, so no answer goes to a descriptor reused meanwhile.
        close(c->fd);
        c->closed = 1;
        release(c);
        continue;
      }
      c->len += (size_t)r;
      c->buf[c->len] = 0;
      gather(c);
    }
  }
}
