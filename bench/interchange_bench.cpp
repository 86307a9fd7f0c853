// Reading and validating a large COLMAP sparse model in both forms, beside COLMAP's own model_converter
// on the same files in the same run.
//
//   halvestra_interchange_bench [--points N] [--track L] [--images M] [--runs R] [--dir DIR]
//
// A generated model (default 1,000,000 points with tracks of 10 images out of 1,000, so 10,000,000
// observations, every one linked to its point; 10 OPENCV cameras) is written once as binary and once
// as text. Then, per form, each step runs R times in a child process of its own, so that its peak
// resident memory is its own (wait4's ru_maxrss):
//   ours read            readColmapModel: the three files read and the model validated
//   ours read + write    the same, then publishColmapModel of the model in the same form (files
//                        flushed to the device before the rename)
//   colmap convert       colmap model_converter from the directory to a new one in the same form
//                        (COLMAP reads and writes; it neither validates the links nor syncs its files)
// Printed per step: median wall time, largest peak memory, and the time ratio against COLMAP. COLMAP is
// skipped with a note when it is not installed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <tuple>
#include <cmath>
#include <string>
#include <vector>

#include "project/project_format/colmap_model_files.h"

namespace {

using namespace halvestra::format;

struct Options {
  std::uint64_t points = 1000000;           // 3D points
  std::uint32_t track = 10;                 // images per point
  std::uint32_t images = 1000;              // images of the model
  int runs = 3;                             // runs per step
  std::filesystem::path directory;          // where the files go; a fresh temporary folder when empty
};

struct ChildRun {
  bool ok = false;      // the child exited with status 0
  double seconds = 0;   // wall time from fork to exit
  double peakMiB = 0;   // the child's peak resident memory
};

// Runs `body` in a forked child; its result is the exit status.
ChildRun runInChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // or the child would print the parent's pending output again
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    int status = 1;
    try {
      status = body();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "error: %s\n", error.what());
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  ChildRun run;
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
    return run;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// Runs a program with its arguments in a child; its output is discarded.
ChildRun runProgram(const std::vector<std::string>& arguments) {
  return runInChild([&] {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execvp(argv[0], argv.data());
    return 127;
  });
}

ColmapModel generateModel(const Options& options) {
  std::mt19937_64 random(2391);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  ColmapModel model;
  for (std::uint32_t c = 1; c <= 10; ++c) {
    model.cameras.push_back({c, "OPENCV", 4000, 3000, {3000.0 + c, 3001.0 + c, 2000.0, 1500.0, 0.01, -0.002, 1e-4, 2e-5}});
  }
  model.images.resize(options.images);
  for (std::uint32_t i = 0; i < options.images; ++i) {
    ColmapImage& image = model.images[i];
    image.imageId = i + 1;
    const double angle = unit(random) * 3.14159265358979;
    image.qvec = {std::cos(angle / 2), 0.0, std::sin(angle / 2), 0.0};
    image.tvec = {unit(random) * 10 - 5, unit(random) * 10 - 5, unit(random) * 10};
    image.cameraId = i % 10 + 1;
    image.name = "set" + std::to_string(i / 100) + "/IMG_" + std::to_string(100000 + i) + ".JPG";
    image.points2D.reserve(options.points * options.track / options.images + 64);
  }
  model.points3D.resize(options.points);
  std::uniform_int_distribution<std::uint32_t> pickImage(0, options.images - 1);
  std::vector<std::uint32_t> chosen;
  for (std::uint64_t p = 0; p < options.points; ++p) {
    ColmapPoint3D& point = model.points3D[p];
    point.point3DId = p + 1;
    point.xyz = {unit(random) * 20 - 10, unit(random) * 20 - 10, unit(random) * 20};
    point.rgb = {static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                 static_cast<std::uint8_t>(random())};
    point.error = unit(random) * 2;
    chosen.clear();
    while (chosen.size() < std::min(options.track, options.images)) {
      const std::uint32_t image = pickImage(random);
      if (std::find(chosen.begin(), chosen.end(), image) == chosen.end()) {
        chosen.push_back(image);
      }
    }
    point.track.reserve(chosen.size());
    for (const std::uint32_t image : chosen) {
      std::vector<ColmapPoint2D>& observations = model.images[image].points2D;
      point.track.push_back({image + 1, static_cast<std::uint32_t>(observations.size())});
      observations.push_back({unit(random) * 4000, unit(random) * 3000, point.point3DId});
    }
  }
  return model;
}

std::uintmax_t directoryBytes(const std::filesystem::path& directory) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    bytes += entry.file_size();
  }
  return bytes;
}

struct StepResult {
  std::string name;
  bool ok = true;
  double medianSeconds = 0;
  double peakMiB = 0;
};

StepResult measure(const std::string& name, int runs, const std::function<ChildRun()>& step) {
  StepResult result{name};
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const ChildRun child = step();
    result.ok = result.ok && child.ok;
    times.push_back(child.seconds);
    result.peakMiB = std::max(result.peakMiB, child.peakMiB);
  }
  std::sort(times.begin(), times.end());
  result.medianSeconds = times[times.size() / 2];
  return result;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--points") {
      options.points = std::stoull(value);
    } else if (flag == "--track") {
      options.track = static_cast<std::uint32_t>(std::stoul(value));
    } else if (flag == "--images") {
      options.images = static_cast<std::uint32_t>(std::stoul(value));
    } else if (flag == "--runs") {
      options.runs = std::max(1, std::stoi(value));
    } else if (flag == "--dir") {
      options.directory = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      std::exit(2);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  const bool ownDirectory = options.directory.empty();
  if (ownDirectory) {
    options.directory = std::filesystem::temp_directory_path() / ("halvestra_interchange_bench_" + std::to_string(::getpid()));
  }
  std::filesystem::create_directories(options.directory);
  const std::filesystem::path binary = options.directory / "bin";
  const std::filesystem::path text = options.directory / "txt";
  std::filesystem::remove_all(binary);
  std::filesystem::remove_all(text);

  std::printf("COLMAP model: %llu points, tracks of %u images, %llu observations, %u images, 10 cameras\n",
              static_cast<unsigned long long>(options.points), options.track,
              static_cast<unsigned long long>(options.points * options.track), options.images);
  const ChildRun generated = runInChild([&] {
    const ColmapModel model = generateModel(options);
    publishColmapModel(binary, model, ColmapStorageFormat::Binary);
    publishColmapModel(text, model, ColmapStorageFormat::Text);
    return 0;
  });
  if (!generated.ok) {
    std::fprintf(stderr, "generating the model failed\n");
    return 1;
  }
  std::printf("generated and written in %.1f s: binary %.1f MiB, text %.1f MiB\n\n", generated.seconds,
              static_cast<double>(directoryBytes(binary)) / (1 << 20), static_cast<double>(directoryBytes(text)) / (1 << 20));

  const bool haveColmap = std::system("command -v colmap >/dev/null 2>&1") == 0;
  std::printf("%-6s %-20s %10s %12s %14s\n", "form", "step", "median s", "peak MiB", "time / colmap");
  for (const auto& [label, directory, format, type] :
       {std::tuple{"binary", binary, ColmapStorageFormat::Binary, "BIN"},
        std::tuple{"text", text, ColmapStorageFormat::Text, "TXT"}}) {
    const std::filesystem::path out = options.directory / "out";
    const auto fresh = [&] {
      std::filesystem::remove_all(out);
    };
    std::vector<StepResult> steps;
    steps.push_back(measure("ours read", options.runs, [&] {
      return runInChild([&] { return readColmapModel(directory).points3D.size() == options.points ? 0 : 1; });
    }));
    steps.push_back(measure("ours read + write", options.runs, [&] {
      fresh();
      return runInChild([&] {
        publishColmapModel(out, readColmapModel(directory), format);
        return 0;
      });
    }));
    if (haveColmap) {
      steps.push_back(measure("colmap convert", options.runs, [&] {
        fresh();
        std::filesystem::create_directories(out);
        return runProgram({"colmap", "model_converter", "--input_path", directory.string(), "--output_path",
                           out.string(), "--output_type", type});
      }));
    }
    fresh();
    const double colmapSeconds = haveColmap ? steps.back().medianSeconds : 0.0;
    for (const StepResult& step : steps) {
      std::printf("%-6s %-20s %10.2f %12.0f", label, step.name.c_str(), step.medianSeconds, step.peakMiB);
      if (haveColmap && colmapSeconds > 0) {
        std::printf(" %14.2f", step.medianSeconds / colmapSeconds);
      }
      std::printf("%s\n", step.ok ? "" : "   (failed)");
    }
  }
  if (!haveColmap) {
    std::printf("\ncolmap is not installed: no comparison\n");
  }
  if (ownDirectory) {
    std::filesystem::remove_all(options.directory);
  }
  return 0;
}
