// Command-line driver for the ZIP benchmark: packs a folder or unpacks an archive with the
// project's ZIP writer and reader, so bench/zip_bench.sh can time them beside zip and unzip.
//   zip_bench_tool write OUT.zip SRC_DIR LEVEL|stored [none|zipcrypto|aes128|aes256] [THREADS]
// THREADS is the writer's parallelism (default 1: the caller's thread only; 0: every CPU).
//   zip_bench_tool extract IN.zip OUT_DIR
//   zip_bench_tool streams N SRC_DIR LEVEL
// `streams` writes N archives of SRC_DIR at once from N threads in one process (every CPU each,
// sharing the compression pool, output discarded) and prints each stream's seconds.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/formats/zip_reader.h"
#include "archive/formats/zip_writer.h"

namespace fs = std::filesystem;
using namespace zandel;

namespace {

// Output side of the write mode, owning the FILE handle for its whole lifetime. A constructor
// cannot return a Status, so a failed open leaves the handle null and surfaces as an error at the
// first write.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {}
  ~FileSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  Status write(std::string_view data) override {
    // The null test must come first, since fwrite needs an open stream; a short count is treated
    // as failure too.
    if (file_ == nullptr || std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
      return Error("write failed");
    }
    return okStatus();
  }

 private:
  FILE* file_;
};

int fail(const Error& error) {
  std::fprintf(stderr, "error: %s\n", error.message().c_str());
  return 1;
}

// Returns the process exit code. The sink is declared before the writer that refers to it, so it
// is destroyed after it.
int write(const std::string& out, const fs::path& src, const std::string& level,
          const std::string& kind, unsigned threads) {
  FileSink sink(out);
  ZipWriter writer(sink, ZipWriterOptions{.parallelism = threads});
  ZipFileOptions options;
  if (level == "stored") {
    options.method = ZipMethod::kStored;
  } else {
    options.level = std::atoi(level.c_str());
  }
  if (kind != "none") {
    options.password = "benchmark";
    // AES-256 is the fallback: whatever is not none, zipcrypto or aes128 ends up here.
    options.encryption = kind == "zipcrypto" ? ZipEncryption::kZipCrypto
                         : kind == "aes128"  ? ZipEncryption::kAes128
                                             : ZipEncryption::kAes256;
  }
  std::vector<char> buffer(1 << 20);
  std::vector<fs::path> paths;
  for (const auto& item : fs::recursive_directory_iterator(src)) paths.push_back(item.path());
  // Directory iteration has no defined order. Sorting makes the entry order repeatable and puts a
  // folder ahead of its contents, because a path sorts before longer paths it is a prefix of.
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    // Entry names are relative to the source: with src "data", "data/a/b.txt" becomes "a/b.txt".
    std::string name = fs::relative(path, src).string();
    if (fs::is_directory(path)) {
      if (auto status = writer.addFolder(name, 0); !status.ok()) return fail(status.error());
      continue;
    }
    auto data = writer.beginFile(name, 0, 0644, options);
    if (!data.ok()) return fail(data.error());
    FILE* in = std::fopen(path.c_str(), "rb");
    size_t n = 0;
    // A 2.5 MiB file arrives as writes of 1, 1 and 0.5 MiB; an empty one gets its entry from
    // beginFile and no write at all.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      if (auto status = (*data)->write(std::string_view(buffer.data(), n)); !status.ok()) {
        std::fclose(in);
        return fail(status.error());
      }
    }
    std::fclose(in);
  }
  if (auto status = writer.finish(); !status.ok()) return fail(status.error());
  return 0;
}

int extract(const std::string& in, const fs::path& out) {
  auto input = FileReadAt::open(in);
  if (!input.ok()) return fail(input.error());
  // The reader works on the opened input by reference, so the input has to stay alive as long as
  // the reader does.
  auto reader = ZipReader::open(**input);
  if (!reader.ok()) return fail(reader.error());
  std::vector<char> buffer(1 << 20);
  for (size_t i = 0; i < (*reader)->entries().size(); ++i) {
    const ZipEntry& entry = (*reader)->entries()[i];
    fs::path target = out / entry.name;
    if (entry.is_dir) {
      fs::create_directories(target);
      continue;
    }
    // An archive may hold a file without a preceding entry for its folder, so the parents are
    // created here; existing ones are left alone.
    fs::create_directories(target.parent_path());
    // Must equal the password set in write, or encrypted archives made there cannot be read back.
    auto stream = (*reader)->openEntry(i, "benchmark");
    if (!stream.ok()) return fail(stream.error());
    FILE* file = std::fopen(target.c_str(), "wb");
    for (;;) {
      auto got = (*stream)->read(buffer.data(), buffer.size());
      if (!got.ok()) {
        std::fclose(file);
        return fail(got.error());
      }
      // Zero bytes marks the end of the entry; a failed read was already told apart above.
      if (*got == 0) break;
      std::fwrite(buffer.data(), 1, *got, file);
    }
    std::fclose(file);
  }
  return 0;
}

}  // namespace

class NullSink final : public ByteSink {
 public:
  Status write(std::string_view) override { return okStatus(); }
};

// The path list is complete before the first thread starts and is only read afterwards, so the
// threads share it without a lock. Sink, writer and buffer belong to each thread.
int streams(int count, const fs::path& src, int level) {
  std::vector<fs::path> paths;
  for (const auto& item : fs::recursive_directory_iterator(src)) {
    if (item.is_regular_file()) paths.push_back(item.path());
  }
  std::sort(paths.begin(), paths.end());
  // Sized up front so that each thread stores into its own element and nothing reallocates
  // meanwhile.
  std::vector<double> seconds(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  // One start time serves all streams, so a stream's figure includes the launching of the threads
  // before it.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // The index is copied because the loop goes on changing it; the other captures are references,
    // valid because the threads are joined before returning.
    threads.emplace_back([&, i] {
      NullSink sink;
      ZipWriter writer(sink, ZipWriterOptions{.parallelism = 0});
      ZipFileOptions options;
      options.level = level;
      std::vector<char> buffer(1 << 20);
      for (const fs::path& path : paths) {
        auto data = writer.beginFile(fs::relative(path, src).string(), 0, 0644, options);
        FILE* in = std::fopen(path.c_str(), "rb");
        size_t n = 0;
        while (data.ok() && (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
          (void)(*data)->write(std::string_view(buffer.data(), n));
        }
        std::fclose(in);
      }
      (void)writer.finish();
      seconds[static_cast<size_t>(i)] =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < count; ++i) std::printf("stream %d: %.2f s\n", i, seconds[i]);
  return 0;
}

int main(int argc, char** argv) {
  // Kind and threads are optional: "write o.zip src 6 aes128 4" gives argc 7, while argc 5 means
  // no encryption and one thread.
  if (argc >= 5 && std::strcmp(argv[1], "write") == 0) {
    return write(argv[2], argv[3], argv[4], argc > 5 ? argv[5] : "none",
                 argc > 6 ? static_cast<unsigned>(std::atoi(argv[6])) : 1);
  }
  if (argc == 5 && std::strcmp(argv[1], "streams") == 0) {
    return streams(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  }
  if (argc == 4 && std::strcmp(argv[1], "extract") == 0) {
    return extract(argv[2], argv[3]);
  }
  std::fprintf(
      stderr,
      "usage: %s write OUT SRC LEVEL [kind [threads]] | extract IN OUT | streams N SRC LEVEL\n",
      argv[0]);
  return 2;
}
