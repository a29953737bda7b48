// Upper bound for vault unlocks: PBKDF2-HMAC-SHA-256 derivations (200,000 iterations, 32 bytes,
// 16-byte salt) per second on N threads, as the server runs one for every unlock. The
// derivation is the fastest form OpenSSL allows (the one the server uses): HMAC's inner and outer
// SHA-256 states computed once and copied per iteration, nothing allocated. "openssl" as a third
// argument measures OpenSSL's own PKCS5_PBKDF2_HMAC instead, for comparison.
//
// Usage: pbkdf2_rate THREADS SECONDS [openssl]
// Prints "derivations_per_second=R derivations_per_cpu_second=C threads=N seconds=T
// derivations=K": R from each thread's own wall time, C from the CPU time the process used
// (on a shared machine the first depends on what else runs, the second hardly).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/resource.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static atomic_int stopping;
static int use_openssl;

static void derive(const char* password, size_t password_len, const unsigned char* salt,
                   size_t salt_len, int iterations, unsigned char out[32]) {
  unsigned char pad[SHA256_CBLOCK] = {0};
  unsigned char key[SHA256_CBLOCK] = {0};
  memcpy(key, password, password_len);  // the password is shorter than a block here
  SHA256_CTX inner, outer, c;
  for (int i = 0; i < SHA256_CBLOCK; i++) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (int i = 0; i < SHA256_CBLOCK; i++) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);
  static const unsigned char first[4] = {0, 0, 0, 1};
  unsigned char u[32];
  c = inner;
  SHA256_Update(&c, salt, salt_len);
  SHA256_Update(&c, first, 4);
  SHA256_Final(u, &c);
  c = outer;
  SHA256_Update(&c, u, 32);
  SHA256_Final(u, &c);
  memcpy(out, u, 32);
  for (int round = 1; round < iterations; round++) {
    c = inner;
    SHA256_Update(&c, u, 32);
    SHA256_Final(u, &c);
    c = outer;
    SHA256_Update(&c, u, 32);
    SHA256_Final(u, &c);
    for (int i = 0; i < 32; i++) out[i] ^= u[i];
  }
}

struct worker {
  pthread_t thread;
  long derivations;
  double seconds;
  int failed;
};

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void* run(void* arg) {
  struct worker* w = arg;
  static const unsigned char salt[16] = "0123456789abcdef";
  unsigned char key[32];
  double start = now_seconds();
  // A thread finishes the derivation it is in when told to stop and counts its own time up to
  // then, so the partial one at the end neither counts nor dilutes the rate.
  while (!atomic_load_explicit(&stopping, memory_order_relaxed)) {
    if (use_openssl) {
      if (PKCS5_PBKDF2_HMAC("vault-password", 14, salt, sizeof salt, 200000, EVP_sha256(),
                            sizeof key, key) != 1) {
        w->failed = 1;
        break;
      }
    } else {
      derive("vault-password", 14, salt, sizeof salt, 200000, key);
    }
    w->derivations++;
  }
  w->seconds = now_seconds() - start;
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && strcmp(argv[3], "openssl") == 0)) {
    fprintf(stderr, "usage: pbkdf2_rate THREADS SECONDS [openssl]\n");
    return 2;
  }
  use_openssl = argc == 4;
  {
    // The fast form must give OpenSSL's key.
    static const unsigned char salt[16] = "0123456789abcdef";
    unsigned char ours[32], theirs[32];
    derive("vault-password", 14, salt, sizeof salt, 1000, ours);
    if (PKCS5_PBKDF2_HMAC("vault-password", 14, salt, sizeof salt, 1000, EVP_sha256(), 32,
                          theirs) != 1 ||
        memcmp(ours, theirs, 32) != 0) {
      fprintf(stderr, "pbkdf2_rate: the derivation disagrees with OpenSSL\n");
      return 1;
    }
  }
  int threads = atoi(argv[1]);
  double seconds = atof(argv[2]);
  if (threads < 1 || seconds <= 0) {
    fprintf(stderr, "pbkdf2_rate: bad arguments\n");
    return 2;
  }
  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  if (workers == NULL) {
    return 1;
  }
  for (int i = 0; i < threads; i++) {
    if (pthread_create(&workers[i].thread, NULL, run, &workers[i]) != 0) {
      fprintf(stderr, "pbkdf2_rate: cannot start a thread\n");
      return 1;
    }
  }
  struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
  atomic_store(&stopping, 1);
  double rate = 0;
  long total = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(workers[i].thread, NULL);
    if (workers[i].failed) {
      fprintf(stderr, "pbkdf2_rate: derivation failed\n");
      return 1;
    }
    total += workers[i].derivations;
    rate += (double)workers[i].derivations / workers[i].seconds;
  }
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
               (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
  printf("derivations_per_second=%.2f derivations_per_cpu_second=%.2f threads=%d seconds=%.1f "
         "derivations=%ld\n",
         rate, cpu > 0 ? (double)total / cpu : 0.0, threads, seconds, total);
  free(workers);
  return 0;
}
