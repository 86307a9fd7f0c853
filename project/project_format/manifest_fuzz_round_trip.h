#pragma once

// The checks of the manifest fuzz targets: a record a reader returns must be written by its writer (no
// refusal: the readers enforce what the writers check) into a text that reads back. Where a reader may
// return a record the writer cannot carry whole (a field written only under a condition, a value like
// NaN that compares unequal to itself), the written text must instead be a fixed point: read and
// written again, it is the same text. Any failure aborts, which the fuzzer reports.

#include <cstdlib>
#include <string>
#include <string_view>

namespace halvestra::format::fuzz {

// parse(write(record)) == record for every record parse returns.
template <typename Parse, typename Write>
void checkRecordRoundTrip(std::string_view text, Parse parse, Write write) {
  const auto read = parse(text);
  if (read && parse(write(*read)) != read) {
    std::abort();
  }
}

// write(parse(write(record))) == write(record), the text non-empty and read again, for every record
// parse returns.
template <typename Parse, typename Write>
void checkTextRoundTrip(std::string_view text, Parse parse, Write write) {
  const auto read = parse(text);
  if (!read) {
    return;
  }
  const std::string written = write(*read);
  const auto reread = parse(written);
  if (written.empty() || !reread || write(*reread) != written) {
    std::abort();
  }
}

}  // namespace halvestra::format::fuzz
