// Upper bound for vault unlocks: PBKDF2-HMAC-SHA-256 derivations (200,000 iterations, 32 bytes,
// 16-byte salt) per second on N threads, as the server runs one for every unlock.
//
// Usage: pbkdf2_rate THREADS SECONDS
// Prints "derivations_per_second=R threads=N seconds=T derivations=K".
#include <openssl/evp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static atomic_int stopping;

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
    if (PKCS5_PBKDF2_HMAC("vault-password", 14, salt, sizeof salt, 200000, EVP_sha256(),
                          sizeof key, key) != 1) {
      w->failed = 1;
      break;
    }
    w->derivations++;
  }
  w->seconds = now_seconds() - start;
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: pbkdf2_rate THREADS SECONDS\n");
    return 2;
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
  printf("derivations_per_second=%.2f threads=%d seconds=%.1f derivations=%ld\n", rate, threads,
         seconds, total);
  free(workers);
  return 0;
}
