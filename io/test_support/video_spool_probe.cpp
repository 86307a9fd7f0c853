// Opens a new recording spool in the directory given as the only argument and prints the outcome on
// one line: "spool-probe: opened" or "spool-probe: " and the failure text. Used by the tests to run the
// spool on a small file system mounted for that process alone.
#include <exception>
#include <iostream>

#include "io/video_frame_spool.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: video_spool_probe DIRECTORY\n";
    return 2;
  }
  try {
    const auto spool = halvestra::io::VideoFrameSpool::open(argv[1], halvestra::io::VideoEncodeSettings{64, 64, 30},
                                                            halvestra::io::VideoStagingMode::CreateNew);
    std::cout << "spool-probe: opened" << std::endl;
  } catch (const std::exception& error) {
    std::cout << "spool-probe: " << error.what() << std::endl;
  }
  return 0;
}
