// The PNG reader: width and height from the header chunk, which must come first.
#include "readers/png_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "readers/reader_support.h"

namespace veldmark {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Where the pieces of the file's start lie: signature, chunk length and type, then the chunk
// data, of which only the first 8 bytes (width and height) are used.
constexpr size_t kHeaderAt = 8;
constexpr size_t kDataAt = 16;
constexpr size_t kUsed = 8;

uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The outcome of an exact read of the chunk data, from kDataAt to `to`, whose bytes before
// `from` are there: empty when it is all there. The data itself is never needed, so a file
// whose size is known is not read at all; a pipe is read through in blocks that are dropped.
std::string restOfData(InputFile& file, uint64_t from, uint64_t to) {
  if (from >= to) return std::string();
  uint64_t size;
  if (file.size(&size)) return exactReadEnd(size, kDataAt, to - kDataAt);

  constexpr size_t block = 64 * 1024;
  if (!file.setAside(block)) return errGivenUp;
  std::vector<unsigned char> buf(block);
  std::string err;
  for (uint64_t pos = from; pos < to;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - pos));
    int64_t got = file.readAt(pos, buf.data(), want, &err);
    if (got < 0) return err;
    if (static_cast<size_t>(got) < want) {
      return exactReadEnd(pos + static_cast<uint64_t>(got), kDataAt, to - kDataAt);
    }
    pos += want;
  }
  return std::string();
}

}  // namespace

tiffTags readPNGFile(InputFile& file) {
  // One read serves the signature, the chunk header and the whole of a usual header chunk
  // (13 bytes); each piece then ends as its own exact read would have.
  unsigned char head[64];
  std::string err;
  const int64_t read = file.readAt(0, head, sizeof head, &err);
  if (read < 0) return failTags(err);
  const uint64_t got = static_cast<uint64_t>(read);

  std::string end = exactReadEnd(got, 0, sizeof kSignature);
  if (!end.empty()) return failTags(end);
  if (std::memcmp(head, kSignature, sizeof kSignature) != 0) {
    return failTags(errInvalidPngSignature);
  }
  end = exactReadEnd(got, kHeaderAt, 8);
  if (!end.empty()) return failTags(end);
  const uint32_t length = be32(head + kHeaderAt);
  if (std::memcmp(head + kHeaderAt + 4, "IHDR", 4) != 0 || length < kUsed) {
    return failTags(errIhdrNotFound);
  }
  // The chunk data must all be there, though only its start is used.
  end = exactReadEnd(got, kDataAt, kUsed);
  if (!end.empty()) return failTags(end);
  const uint64_t dataEnd = kDataAt + uint64_t{length};
  if (got < dataEnd) {
    // A read that came back short found the end of the file.
    end = got < sizeof head ? exactReadEnd(got, kDataAt, length) : restOfData(file, got, dataEnd);
    if (!end.empty()) return failTags(end);
  }

  tiffTags t;
  t.ImageWidth = decimalText(be32(head + kDataAt));
  t.ImageHeight = decimalText(be32(head + kDataAt + 4));
  return t;
}

}  // namespace veldmark
