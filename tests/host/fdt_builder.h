// A tiny flattened-device-tree writer for tests, and an exact-size blob holder.
//
// Build a tree with begin/prop/end, then finish() lays out the header, the
// strings block and, last, the structure block, so cutting the blob short
// cuts the structure block. Blobs live in heap memory of exactly their size,
// so the address sanitizer reports any read past them.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace test_fdt {

inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Header field offsets.
enum : uint32_t {
  H_MAGIC = 0, H_TOTALSIZE = 4, H_OFF_STRUCT = 8, H_OFF_STRINGS = 12,
  H_SIZE_STRINGS = 32, H_SIZE_STRUCT = 36,
};

// A blob in memory of exactly `size` bytes.
struct Blob {
  std::unique_ptr<uint8_t[]> mem;
  size_t size = 0;

  Blob() = default;
  explicit Blob(const std::vector<uint8_t>& bytes) : mem(new uint8_t[bytes.size() ? bytes.size() : 1]), size(bytes.size()) {
    if (size) std::memcpy(mem.get(), bytes.data(), size);
  }
  uint64_t addr() const { return reinterpret_cast<uint64_t>(mem.get()); }
  const uint8_t* begin() const { return mem.get(); }
  const uint8_t* end() const { return mem.get() + size; }
  bool contains(const uint8_t* p) const { return p >= begin() && p <= end(); }
  uint32_t get32(size_t off) const { return get_be32(mem.get() + off); }
  void set32(size_t off, uint32_t v) { put_be32(mem.get() + off, v); }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(begin(), end()); }
};

inline Blob load_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return Blob(bytes);
}

class Builder {
 public:
  Builder& begin(const std::string& name) {
    token(1);
    for (char c : name) st_.push_back(uint8_t(c));
    st_.push_back(0);
    pad();
    return *this;
  }
  Builder& end() { return token(2); }
  Builder& nop() { return token(4); }
  Builder& token(uint32_t t) {
    size_t o = st_.size();
    st_.resize(o + 4);
    put_be32(&st_[o], t);
    return *this;
  }
  // A property with raw bytes as its value.
  Builder& prop(const std::string& name, const std::vector<uint8_t>& value) {
    token(3);
    token(uint32_t(value.size()));
    token(name_offset(name));
    st_.insert(st_.end(), value.begin(), value.end());
    pad();
    return *this;
  }
  // A string (list): the text with its NUL; embed "\0" via std::string(s, n).
  Builder& str(const std::string& name, const std::string& text) {
    std::vector<uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return prop(name, v);
  }
  Builder& cells(const std::string& name, std::initializer_list<uint32_t> cs) {
    std::vector<uint8_t> v(cs.size() * 4);
    size_t i = 0;
    for (uint32_t c : cs) put_be32(&v[4 * i++], c);
    return prop(name, v);
  }
  Builder& empty(const std::string& name) { return prop(name, {}); }

  // The whole blob; the structure block ends in the end token unless told not to.
  std::vector<uint8_t> finish(bool end_token = true) const {
    std::vector<uint8_t> st = st_;
    if (end_token) {
      st.resize(st.size() + 4);
      put_be32(&st[st.size() - 4], 9);
    }
    std::vector<uint8_t> strings = strings_;
    while (strings.size() % 4) strings.push_back(0);
    const uint32_t header = 40, rsvmap = 16;
    uint32_t off_strings = header + rsvmap;
    uint32_t off_struct = off_strings + uint32_t(strings.size());
    uint32_t total = off_struct + uint32_t(st.size());
    std::vector<uint8_t> out(total, 0);
    put_be32(&out[H_MAGIC], 0xd00dfeed);
    put_be32(&out[H_TOTALSIZE], total);
    put_be32(&out[H_OFF_STRUCT], off_struct);
    put_be32(&out[H_OFF_STRINGS], off_strings);
    put_be32(&out[16], header);  // memory reservation map (empty)
    put_be32(&out[20], 17);      // version
    put_be32(&out[24], 16);      // last compatible version
    put_be32(&out[H_SIZE_STRINGS], uint32_t(strings_.size()));
    put_be32(&out[H_SIZE_STRUCT], uint32_t(st.size()));
    if (!strings.empty()) std::memcpy(&out[off_strings], strings.data(), strings.size());
    if (!st.empty()) std::memcpy(&out[off_struct], st.data(), st.size());
    return out;
  }
  Blob blob(bool end_token = true) const { return Blob(finish(end_token)); }

 private:
  void pad() {
    while (st_.size() % 4) st_.push_back(0);
  }
  uint32_t name_offset(const std::string& name) {
    std::string all(strings_.begin(), strings_.end());
    size_t pos = 0;
    while ((pos = all.find(name, pos)) != std::string::npos) {
      if (pos + name.size() < all.size() && all[pos + name.size()] == 0 &&
          (pos == 0 || all[pos - 1] == 0))
        return uint32_t(pos);
      pos++;
    }
    uint32_t off = uint32_t(strings_.size());
    strings_.insert(strings_.end(), name.begin(), name.end());
    strings_.push_back(0);
    return off;
  }
  std::vector<uint8_t> st_;
  std::vector<uint8_t> strings_;
};

}  // namespace test_fdt
