/* The floor of bench/compare.sh: the least this machine charges for forwarding the parent's frame
 * stream. Blocking TCP accept and read of the same frames (1 byte type, 4 bytes big-endian
 * length, payload) and one UDP sendto per audio frame of a plain RTP packet (12-byte header, no
 * crypto) to a sink; data frames are read and dropped. One thread, no timers.
 *
 *   vornix-floor-relay --sink HOST:PORT [--addr HOST:PORT]     (IPv4; --addr defaults to 127.0.0.1:0)
 *
 * Prints "READY host:port" and, for the benchmark's sake, "STATE CONNECTED" right after (there is
 * no room to join). End of stream: exit 0.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kFrameAudio = 1, kFrameData = 2, kHeader = 5, kRtpHeader = 12, kMaxFrame = 1 << 20 };
enum { kPayloadType = 111, kTicksPerFrame = 960, kSsrc = 0x766e7872 };

static int parseAddress(const char *text, struct sockaddr_in *out) {
  char host[64];
  const char *colon = strrchr(text, ':');
  if (!colon || (size_t)(colon - text) >= sizeof host) return -1;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons((uint16_t)atoi(colon + 1));
  return inet_pton(AF_INET, host, &out->sin_addr) == 1 ? 0 : -1;
}

static void die(const char *step) {
  printf("STATE ERROR %s: %s\n", step, strerror(errno));
  exit(1);
}

int main(int argc, char **argv) {
  const char *addr = "127.0.0.1:0", *sink = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--addr") == 0) addr = argv[i + 1];
    else if (strcmp(argv[i], "--sink") == 0) sink = argv[i + 1];
  }
  struct sockaddr_in local, to;
  if (!sink || parseAddress(addr, &local) != 0 || parseAddress(sink, &to) != 0) {
    fprintf(stderr, "usage: %s --sink HOST:PORT [--addr HOST:PORT]\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0 || bind(ls, (struct sockaddr *)&local, sizeof local) != 0 || listen(ls, 1) != 0) die("listen");
  socklen_t len = sizeof local;
  if (getsockname(ls, (struct sockaddr *)&local, &len) != 0) die("listen");
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &local.sin_addr, host, sizeof host);
  printf("READY %s:%u\nSTATE CONNECTED\n", host, ntohs(local.sin_port));

  int us = socket(AF_INET, SOCK_DGRAM, 0);
  if (us < 0) die("socket");
  int parent = accept(ls, NULL, NULL);
  if (parent < 0) die("accept");
  close(ls);

  /* Frames are parsed out of what each read returns; the RTP header is written just before the
   * payload, in place, so each audio frame is one sendto from the read buffer. */
  static uint8_t buf[kRtpHeader + kHeader + kMaxFrame + 65536];
  size_t have = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  const size_t base = kRtpHeader; /* room for the header in front of the first frame */
  for (;;) {
    ssize_t n = read(parent, buf + base + have, sizeof buf - base - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      die("read");
    }
    have += (size_t)n;
    size_t at = 0;
    while (have - at >= kHeader) {
      uint8_t *frame = buf + base + at;
      uint32_t size = (uint32_t)frame[1] << 24 | (uint32_t)frame[2] << 16 | (uint32_t)frame[3] << 8 | frame[4];
      if ((frame[0] != kFrameAudio && frame[0] != kFrameData) || size > kMaxFrame) {
        fprintf(stderr, "bad frame type %u length %u\n", frame[0], size);
        return 1;
      }
      if (have - at < kHeader + size) break;
      if (frame[0] == kFrameAudio) {
        uint8_t *rtp = frame + kHeader - kRtpHeader; /* overwrites bytes already parsed */
        rtp[0] = 0x80;
        rtp[1] = kPayloadType;
        rtp[2] = (uint8_t)(seq >> 8), rtp[3] = (uint8_t)seq;
        rtp[4] = (uint8_t)(ts >> 24), rtp[5] = (uint8_t)(ts >> 16), rtp[6] = (uint8_t)(ts >> 8), rtp[7] = (uint8_t)ts;
        rtp[8] = (uint8_t)(kSsrc >> 24), rtp[9] = (uint8_t)(kSsrc >> 16), rtp[10] = (uint8_t)(kSsrc >> 8),
        rtp[11] = (uint8_t)kSsrc;
        if (sendto(us, rtp, kRtpHeader + size, 0, (struct sockaddr *)&to, sizeof to) < 0 && errno != ECONNREFUSED)
          die("sendto");
        seq++;
        ts += kTicksPerFrame;
      }
      at += kHeader + size;
    }
    memmove(buf + base, buf + base + at, have - at);
    have -= at;
  }
  return 0;
}
