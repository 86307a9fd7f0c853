#pragma once

// Fuzz-target helpers: the readers open paths, so every input is written to one file per process; and
// the body of the tools that write a target's first corpus.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace halvestra::format::fuzz {

inline std::filesystem::path writeFuzzInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path =
      (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                 : std::filesystem::temp_directory_path()) /
      ("halvestra_fuzz_input_" + std::to_string(::getpid()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

// The main function of a seed tool, run as `<tool> <target> <directory>`: writes the seeds that
// seedsFor gives for the target (in a directory it may use for scratch files) as seed_0, seed_1 ...
inline int writeSeedCorpus(
    int argc, char** argv,
    const std::function<std::vector<std::vector<std::uint8_t>>(const std::string&, const std::filesystem::path&)>&
        seedsFor) {
  if (argc != 3) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "seed-tool") << " <target> <directory>\n";
    return 2;
  }
  const std::filesystem::path directory = argv[2];
  std::filesystem::create_directories(directory);
  const std::filesystem::path scratch = directory / ".scratch";
  std::filesystem::create_directories(scratch);
  const std::vector<std::vector<std::uint8_t>> seeds = seedsFor(argv[1], scratch);
  std::filesystem::remove_all(scratch);
  if (seeds.empty()) {
    std::cerr << "no seeds for target " << argv[1] << "\n";
    return 2;
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(directory / ("seed_" + std::to_string(i)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
  }
  return 0;
}

}  // namespace halvestra::format::fuzz
