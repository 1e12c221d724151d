// vl-assetgen --dist <web build folder> --out <folder>
// Writes assets_table.cpp and assets_blob.bin, the embedded asset table of the executable.
#include "generator.hpp"

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Returns false when the temporary file cannot be opened or fully written; the process id in its
// name keeps two concurrent runs from sharing one temporary file.
bool write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  // Written beside and renamed, so an interrupted build never leaves half a table behind.
  const std::filesystem::path tmp = path.string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.flush();
    // Checked after the flush so that a failed write is caught before the rename makes the file
    // visible.
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return !ec;
}

// Exit status 2 marks bad arguments, apart from 1 for failures while generating.
int usage() {
  std::fputs("usage: vl-assetgen --dist <folder> --out <folder>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dist, out_dir;
  // Each flag takes the following argument; a repeated flag keeps its last value, and a flag with
  // nothing after it or any unknown argument prints the usage.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dist" && i + 1 < argc)
      dist = argv[++i];
    else if (arg == "--out" && i + 1 < argc)
      out_dir = argv[++i];
    else
      return usage();
  }
  if (dist.empty() || out_dir.empty()) return usage();

  auto files = vl::assetgen::read_web_folder(dist);
  if (!files) {
    std::fprintf(stderr, "vl-assetgen: %s\n", files.error().c_str());
    return 1;
  }
  auto table = vl::assetgen::build_table(std::move(*files));
  if (!table) {
    std::fprintf(stderr, "vl-assetgen: %s\n", table.error().c_str());
    return 1;
  }
  std::error_code ec;
  // A failure to create the folder is not reported here; it shows up when the files cannot be
  // written.
  std::filesystem::create_directories(out_dir, ec);
  // Made absolute because the path is written into the generated source, so its .incbin does not
  // depend on the folder that source is compiled from.
  const std::filesystem::path blob_path = std::filesystem::absolute(out_dir / "assets_blob.bin");
  const auto emitted = vl::assetgen::emit_table(*table, blob_path);
  // The blob is written before the source that pulls it in.
  if (!write_file(blob_path, emitted.blob.data(), emitted.blob.size()) ||
      !write_file(out_dir / "assets_table.cpp", emitted.source.data(), emitted.source.size())) {
    std::fprintf(stderr, "vl-assetgen: cannot write into %s\n", out_dir.string().c_str());
    return 1;
  }
  return 0;
}
