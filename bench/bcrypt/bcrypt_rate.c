// Upper bound for password logins: bcrypt verifications per second on N threads, each one
// crypt_r call with the stored hash as setting, as the server does for every login attempt.
//
// Usage: bcrypt_rate THREADS SECONDS
// Prints "verifications_per_second=R threads=N seconds=T verifications=K".
#define _GNU_SOURCE
#include <crypt.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char kPassword[] = "bench-password-1";
static char stored_hash[CRYPT_OUTPUT_SIZE];
static atomic_int stopping;

struct worker {
  pthread_t thread;
  long verifications;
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
  struct crypt_data* data = calloc(1, sizeof *data);
  if (data == NULL) {
    w->failed = 1;
    return NULL;
  }
  double start = now_seconds();
  // A thread finishes the hash it is in when told to stop and counts its own time up to then,
  // so the partial hash at the end neither counts nor dilutes the rate.
  while (!atomic_load_explicit(&stopping, memory_order_relaxed)) {
    const char* out = crypt_r(kPassword, stored_hash, data);
    if (out == NULL || strcmp(out, stored_hash) != 0) {
      w->failed = 1;
      break;
    }
    w->verifications++;
  }
  w->seconds = now_seconds() - start;
  free(data);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s THREADS SECONDS\n", argv[0]);
    return 2;
  }
  int threads = atoi(argv[1]);
  double seconds = atof(argv[2]);
  if (threads < 1 || seconds <= 0) {
    fprintf(stderr, "THREADS must be >= 1 and SECONDS > 0\n");
    return 2;
  }

  // A fixed salt: every run hashes the same input, so runs compare.
  static const char salt_bytes[16] = "zandel-bench-16b";
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", 10, salt_bytes, sizeof salt_bytes, setting, sizeof setting) ==
      NULL) {
    perror("crypt_gensalt_rn");
    return 1;
  }
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = crypt_r(kPassword, setting, &data);
  if (hash == NULL || hash[0] == '*' || strlen(hash) != 60) {
    fprintf(stderr, "crypt_r failed for setting %s\n", setting);
    return 1;
  }
  strcpy(stored_hash, hash);

  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  if (workers == NULL) {
    perror("calloc");
    return 1;
  }
  for (int i = 0; i < threads; i++) {
    if (pthread_create(&workers[i].thread, NULL, run, &workers[i]) != 0) {
      perror("pthread_create");
      return 1;
    }
  }
  struct timespec pause = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
  atomic_store(&stopping, 1);

  double rate = 0;
  long total = 0;
  int failed = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(workers[i].thread, NULL);
    failed |= workers[i].failed;
    total += workers[i].verifications;
    if (workers[i].seconds > 0) {
      rate += (double)workers[i].verifications / workers[i].seconds;
    }
  }
  free(workers);
  if (failed) {
    fprintf(stderr, "a verification failed\n");
    return 1;
  }
  printf("verifications_per_second=%.1f threads=%d seconds=%g verifications=%ld\n", rate, threads,
         seconds, total);
  return 0;
}
