// Writes small TIFF files in either byte order with chosen directory entries, for reader tests
// and fuzz seeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace veldmark {

// Layout: the 8-byte header, the directory at offset 8 (entry count, 12-byte entries, a zero
// next-directory offset), then the value lists that do not fit in their entries, in entry
// order, and last the one list placed with atEnd, so that nothing follows it.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool bigEndian = false) : big_(bigEndian) {}

  // Values held in the entry when they take at most four bytes, as writers do, else placed
  // after the directory; with atEnd, placed at the very end of the file whatever their size.
  TiffBuilder& entry(uint16_t tag, uint16_t type, uint32_t count, std::string values,
                     bool atEnd = false) {
    entries_.push_back({tag, type, count, 0, std::move(values), atEnd ? Place::End : Place::Auto});
    return *this;
  }
  // An entry whose last four bytes are valOff, whatever the type and count say.
  TiffBuilder& raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t valOff) {
    entries_.push_back({tag, type, count, valOff, std::string(), Place::Raw});
    return *this;
  }

  TiffBuilder& shorts(uint16_t tag, const std::vector<uint16_t>& v) {
    std::string b;
    for (uint16_t x : v) b += u16(x);
    return entry(tag, 3, static_cast<uint32_t>(v.size()), b);
  }
  TiffBuilder& longs(uint16_t tag, const std::vector<uint32_t>& v) {
    std::string b;
    for (uint32_t x : v) b += u32(x);
    return entry(tag, 4, static_cast<uint32_t>(v.size()), b);
  }
  TiffBuilder& rationals(uint16_t tag, const std::vector<std::pair<uint32_t, uint32_t>>& v) {
    std::string b;
    for (auto [num, den] : v) b += u32(num) + u32(den);
    return entry(tag, 5, static_cast<uint32_t>(v.size()), b);
  }
  TiffBuilder& doubles(uint16_t tag, const std::vector<double>& v) {
    std::string b;
    for (double x : v) {
      uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      b += u64(bits);
    }
    return entry(tag, 12, static_cast<uint32_t>(v.size()), b);
  }

  // Numbers in the builder's byte order.
  std::string u16(uint16_t v) const { return bytes(v, 2); }
  std::string u32(uint32_t v) const { return bytes(v, 4); }
  std::string u64(uint64_t v) const { return bytes(v, 8); }

  std::string build() const {
    const uint32_t ifd0 = 8;
    std::string head = big_ ? "MM" : "II";
    head += u16(42) + u32(ifd0);
    std::string dir = u16(static_cast<uint16_t>(entries_.size()));
    const uint32_t dataStart = ifd0 + 2 + 12 * static_cast<uint32_t>(entries_.size()) + 4;
    std::string data, tail;
    for (const Entry& e : entries_) {
      if (e.place == Place::End) tail = e.values;
    }
    for (const Entry& e : entries_) {
      dir += u16(e.tag) + u16(e.type) + u32(e.count);
      if (e.place == Place::Raw) {
        dir += u32(e.valOff);
      } else if (e.place == Place::Auto && e.values.size() <= 4) {
        dir += e.values + std::string(4 - e.values.size(), '\0');
      } else if (e.place == Place::End) {
        dir += u32(0);  // set below, once the data's size is known
      } else {
        dir += u32(dataStart + static_cast<uint32_t>(data.size()));
        data += e.values;
      }
    }
    dir += u32(0);
    std::string file = head + dir + data + tail;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].place != Place::End) continue;
      std::string off = u32(static_cast<uint32_t>(file.size() - tail.size()));
      file.replace(ifd0 + 2 + 12 * i + 8, 4, off);
    }
    return file;
  }

 private:
  enum class Place { Auto, End, Raw };
  struct Entry {
    uint16_t tag, type;
    uint32_t count, valOff;
    std::string values;
    Place place;
  };

  std::string bytes(uint64_t v, int n) const {
    std::string b(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i) {
      int shift = 8 * (big_ ? n - 1 - i : i);
      b[static_cast<size_t>(i)] = static_cast<char>(v >> shift & 0xFF);
    }
    return b;
  }

  bool big_;
  std::vector<Entry> entries_;
};

}  // namespace veldmark
