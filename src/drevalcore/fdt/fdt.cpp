// Flattened device tree reader.
//
// The blob is walked in place, token by token. Every read goes through
// read_token, which checks the token, a node's name and a property's header,
// value and name against the structure and strings blocks the header
// declares; anything that would cross them, or an unknown token, ends the walk
// with "not found". Values are big-endian and read byte by byte, so neither
// alignment nor the host's byte order matters. No lookup allocates or copies.
#include "drevalcore/fdt/fdt.h"

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
constexpr uint64_t FDT_HEADER_SIZE = 40;

enum : uint32_t {
  TOK_BEGIN_NODE = 1,
  TOK_END_NODE = 2,
  TOK_PROP = 3,
  TOK_NOP = 4,
  TOK_END = 9,
};

constexpr uint32_t REG_SEARCH_DEPTH = 12;  // levels of the register-window search
constexpr uint32_t MAX_PATH_COMPONENTS = 7;
constexpr uint32_t MAX_ALIAS_LEN = 31;

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// One or two big-endian cells; two form the high and low halves.
uint64_t read_cells(const uint8_t* p, uint32_t cells) {
  return cells == 2 ? (uint64_t(be32(p)) << 32) | be32(p + 4) : be32(p);
}

uint32_t cstr_len(const char* s) {
  uint32_t n = 0;
  while (s[n]) n++;
  return n;
}

bool bytes_equal(const void* a, const void* b, uint32_t n) {
  const uint8_t* x = static_cast<const uint8_t*>(a);
  const uint8_t* y = static_cast<const uint8_t*>(b);
  for (uint32_t i = 0; i < n; i++)
    if (x[i] != y[i]) return false;
  return true;
}

// Offsets (from the blob's start) of the two blocks, checked against totalsize.
struct Blob {
  const uint8_t* base;
  uint64_t struct_start, struct_end;
  uint64_t strings_start, strings_end;
};

bool blob_open(uint64_t dtb, Blob* b) {
  if (dtb == 0) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(dtb));
  if (be32(p) != FDT_MAGIC) return false;
  uint64_t total = be32(p + 4);
  if (total < FDT_HEADER_SIZE) return false;
  uint64_t off_struct = be32(p + 8), off_strings = be32(p + 12);
  uint64_t size_strings = be32(p + 32), size_struct = be32(p + 36);
  // 32-bit fields summed in 64 bits cannot overflow.
  if (off_struct + size_struct > total || off_strings + size_strings > total) return false;
  *b = Blob{p, off_struct, off_struct + size_struct, off_strings, off_strings + size_strings};
  return true;
}

// Token offsets stay on 4-byte steps from the start of the structure block.
uint64_t align_token(const Blob& b, uint64_t off) {
  return b.struct_start + ((off - b.struct_start + 3) & ~uint64_t(3));
}

struct Token {
  uint32_t type = 0;
  uint64_t next = 0;  // offset of the following token
  // TOK_BEGIN_NODE: the node's name; its body starts at `next`.
  const char* name = nullptr;
  uint32_t name_len = 0;
  // TOK_PROP: value, its length, and the property name from the strings block.
  const uint8_t* value = nullptr;
  uint32_t len = 0;
};

bool read_token(const Blob& b, uint64_t off, Token* t) {
  if (off < b.struct_start || off + 4 > b.struct_end) return false;
  t->type = be32(b.base + off);
  off += 4;
  switch (t->type) {
    case TOK_BEGIN_NODE: {
      uint64_t end = off;
      while (end < b.struct_end && b.base[end] != 0) end++;
      if (end >= b.struct_end) return false;  // the name runs off the block
      t->name = reinterpret_cast<const char*>(b.base + off);
      t->name_len = static_cast<uint32_t>(end - off);
      t->next = align_token(b, end + 1);
      return t->next <= b.struct_end;  // the body must start inside the block
    }
    case TOK_PROP: {
      if (off + 8 > b.struct_end) return false;
      uint64_t len = be32(b.base + off);
      uint64_t name_off = be32(b.base + off + 4);
      uint64_t value = off + 8;
      if (value + len > b.struct_end) return false;
      uint64_t name = b.strings_start + name_off;
      uint64_t end = name;
      while (end < b.strings_end && b.base[end] != 0) end++;
      if (end >= b.strings_end) return false;  // name outside the strings block
      t->value = b.base + value;
      t->len = static_cast<uint32_t>(len);
      t->name = reinterpret_cast<const char*>(b.base + name);
      t->name_len = static_cast<uint32_t>(end - name);
      t->next = align_token(b, value + len);
      return true;
    }
    case TOK_END_NODE:
    case TOK_NOP:
    case TOK_END:
      t->next = off;
      return true;
    default:
      return false;
  }
}

bool name_is(const Token& t, const char* name, uint32_t len) {
  return t.name_len == len && bytes_equal(t.name, name, len);
}

// A node pointer handed in by a caller must lie on a token boundary inside
// the structure block.
bool node_offset(const Blob& b, const uint8_t* node, uint64_t* off) {
  uintptr_t p = reinterpret_cast<uintptr_t>(node), base = reinterpret_cast<uintptr_t>(b.base);
  if (node == nullptr || p < base) return false;
  uint64_t o = p - base;
  if (o < b.struct_start || o >= b.struct_end || ((o - b.struct_start) & 3) != 0) return false;
  *off = o;
  return true;
}

// The node's own property `name` (len characters). Properties end at the
// first token that is neither a property nor a no-op.
const uint8_t* get_prop(const Blob& b, uint64_t body, const char* name, uint32_t name_len,
                        uint32_t* len_out) {
  Token t;
  for (uint64_t off = body; read_token(b, off, &t); off = t.next) {
    if (t.type == TOK_NOP) continue;
    if (t.type != TOK_PROP) break;
    if (name_is(t, name, name_len)) {
      if (len_out) *len_out = t.len;
      return t.value;
    }
  }
  return nullptr;
}

const uint8_t* get_prop(const Blob& b, uint64_t body, const char* name, uint32_t* len_out) {
  return get_prop(b, body, name, cstr_len(name), len_out);
}

uint32_t prop_u32(const Blob& b, uint64_t body, const char* name, uint32_t def) {
  uint32_t len = 0;
  const uint8_t* v = get_prop(b, body, name, &len);
  return v && len == 4 ? be32(v) : def;
}

// True when one of the NUL-separated entries of the list equals s exactly.
bool list_contains(const uint8_t* list, uint32_t len, const char* s) {
  uint32_t n = cstr_len(s);
  uint32_t i = 0;
  while (i < len) {
    uint32_t start = i;
    while (i < len && list[i] != 0) i++;
    if (i - start == n && bytes_equal(list + start, s, n)) return true;
    i++;
  }
  return false;
}

bool node_has_compatible(const Blob& b, uint64_t body, const char* compatible) {
  uint32_t len = 0;
  const uint8_t* v = get_prop(b, body, "compatible", &len);
  return v && list_contains(v, len, compatible);
}

bool node_enabled(const Blob& b, uint64_t body) {
  uint32_t len = 0;
  const uint8_t* v = get_prop(b, body, "status", &len);
  return !v || list_contains(v, len, "okay") || list_contains(v, len, "ok");
}

// The root's begin-node token: the first token after any no-ops.
bool root_token(const Blob& b, uint64_t* off, Token* t) {
  for (uint64_t o = b.struct_start; read_token(b, o, t); o = t->next) {
    if (t->type == TOK_NOP) continue;
    if (t->type != TOK_BEGIN_NODE) return false;
    *off = o;
    return true;
  }
  return false;
}

// Offset just past the end-node token that closes the node begun at `off`.
bool skip_subtree(const Blob& b, uint64_t off, uint64_t* out) {
  uint64_t depth = 0;
  Token t;
  for (; read_token(b, off, &t); off = t.next) {
    if (t.type == TOK_BEGIN_NODE) {
      depth++;
    } else if (t.type == TOK_END_NODE) {
      if (depth == 0) return false;
      if (--depth == 0) {
        *out = t.next;
        return true;
      }
    } else if (t.type == TOK_END) {
      return false;
    }
  }
  return false;
}

struct Child {
  uint64_t begin;  // offset of its begin-node token
  Token token;     // that token: name and body (token.next)
};

// The child whose begin-node token is the next one from `off` before the
// parent's end; properties and no-ops in between are passed over.
bool child_from(const Blob& b, uint64_t off, Child* c) {
  for (; read_token(b, off, &c->token); off = c->token.next) {
    if (c->token.type == TOK_PROP || c->token.type == TOK_NOP) continue;
    if (c->token.type != TOK_BEGIN_NODE) return false;
    c->begin = off;
    return true;
  }
  return false;
}

bool first_child(const Blob& b, uint64_t body, Child* c) { return child_from(b, body, c); }

bool next_sibling(const Blob& b, Child* c) {
  uint64_t after = 0;
  return skip_subtree(b, c->begin, &after) && child_from(b, after, c);
}

bool find_child(const Blob& b, uint64_t body, const char* name, uint32_t len, uint64_t* out) {
  Child c;
  for (bool ok = first_child(b, body, &c); ok; ok = next_sibling(b, &c)) {
    if (name_is(c.token, name, len)) {
      *out = c.token.next;
      return true;
    }
  }
  return false;
}

// Walks the tree in document order from the root until `visit` answers true
// or the root ends. A property reaches `visit` only while it stands in its
// node before any child of that node has ended. `node` is the body of the
// node the token belongs to (for a begin-node token, the new node itself).
template <typename Visit>
bool walk(const Blob& b, Visit&& visit) {
  uint64_t off = 0;
  Token t;
  if (!root_token(b, &off, &t)) return false;
  uint64_t depth = 0, node = 0;
  bool props_count = false;
  for (; read_token(b, off, &t); off = t.next) {
    switch (t.type) {
      case TOK_BEGIN_NODE:
        depth++;
        node = t.next;
        props_count = true;
        if (visit(t, node)) return true;
        break;
      case TOK_END_NODE:
        props_count = false;
        if (depth == 0 || --depth == 0) return false;
        break;
      case TOK_PROP:
        if (props_count && visit(t, node)) return true;
        break;
      case TOK_NOP:
        break;
      default:
        return false;
    }
  }
  return false;
}

const uint8_t* at(const Blob& b, uint64_t off) { return b.base + off; }

// CPU address of "reg" entry `index` of path[n - 1], where path[0] is the
// root and path[k] a child of path[k - 1]. Each bus between the node and the
// root's child translates the address through its "ranges".
bool reg_address(const Blob& b, const uint64_t* path, uint32_t n, uint32_t index, uint64_t* out) {
  if (n < 2) return false;
  uint64_t node = path[n - 1], parent = path[n - 2];
  uint32_t ac = prop_u32(b, parent, "#address-cells", 2);
  uint32_t sc = prop_u32(b, parent, "#size-cells", 1);
  if (ac < 1 || ac > 2 || sc > 2) return false;
  uint32_t len = 0;
  const uint8_t* reg = get_prop(b, node, "reg", &len);
  uint64_t entry = uint64_t(ac + sc) * 4;
  if (!reg || (uint64_t(index) + 1) * entry > len) return false;
  uint64_t addr = read_cells(reg + uint64_t(index) * entry, ac);

  for (uint32_t k = n - 2; k >= 1; k--) {
    uint64_t bus = path[k];
    uint32_t child_cells = prop_u32(b, bus, "#address-cells", 2);
    uint32_t size_cells = prop_u32(b, bus, "#size-cells", 1);
    uint32_t parent_cells = prop_u32(b, path[k - 1], "#address-cells", 2);
    uint32_t rlen = 0;
    const uint8_t* ranges = get_prop(b, bus, "ranges", &rlen);
    if (!ranges) return false;  // the bus does not map its children
    if (rlen == 0) continue;    // identity mapping
    if (child_cells < 1 || child_cells > 2 || parent_cells < 1 || parent_cells > 2 ||
        size_cells < 1 || size_cells > 2)
      return false;
    uint32_t esz = (child_cells + parent_cells + size_cells) * 4;
    bool mapped = false;
    for (uint32_t e = 0; uint64_t(e) + esz <= rlen; e += esz) {
      const uint8_t* p = ranges + e;
      uint64_t child = read_cells(p, child_cells);
      uint64_t target = read_cells(p + child_cells * 4, parent_cells);
      uint64_t size = read_cells(p + (child_cells + parent_cells) * 4, size_cells);
      if (addr >= child && addr - child < size) {
        addr = addr - child + target;
        mapped = true;
        break;
      }
    }
    if (!mapped) return false;
  }
  *out = addr;
  return true;
}

// Length of the text up to the first NUL (or `stop`) within len bytes.
uint32_t text_len(const uint8_t* v, uint32_t len, uint8_t stop) {
  uint32_t i = 0;
  while (i < len && v[i] != 0 && v[i] != stop) i++;
  return i;
}

}  // namespace

int32_t fdt_check_header(uint64_t dtb) {
  Blob b;
  return blob_open(dtb, &b) ? 1 : 0;
}

int32_t fdt_has_end_token(uint64_t dtb) {
  Blob b;
  if (!blob_open(dtb, &b)) return 0;
  uint64_t size = b.struct_end - b.struct_start;
  if (size < 4 || (size & 3) != 0) return 0;
  return be32(b.base + b.struct_end - 4) == TOK_END ? 1 : 0;
}

const uint8_t* fdt_root_node(uint64_t dtb) {
  Blob b;
  uint64_t off = 0;
  Token t;
  if (!blob_open(dtb, &b) || !root_token(b, &off, &t)) return nullptr;
  return at(b, t.next);
}

const uint8_t* fdt_get_prop(uint64_t dtb, const uint8_t* node, const char* name, uint32_t* len_out) {
  Blob b;
  uint64_t body = 0;
  if (!name || !blob_open(dtb, &b) || !node_offset(b, node, &body)) return nullptr;
  return get_prop(b, body, name, len_out);
}

uint32_t fdt_prop_u32(uint64_t dtb, const uint8_t* node, const char* name, uint32_t def) {
  uint32_t len = 0;
  const uint8_t* v = fdt_get_prop(dtb, node, name, &len);
  return v && len == 4 ? be32(v) : def;
}

const uint8_t* fdt_find_compatible(uint64_t dtb, const char* compatible) {
  Blob b;
  if (!compatible || !blob_open(dtb, &b)) return nullptr;
  uint64_t found = 0;
  bool ok = walk(b, [&](const Token& t, uint64_t node) {
    if (t.type != TOK_PROP || !name_is(t, "compatible", 10) ||
        !list_contains(t.value, t.len, compatible))
      return false;
    found = node;
    return true;
  });
  return ok ? at(b, found) : nullptr;
}

const uint8_t* fdt_next_child(uint64_t dtb, const uint8_t* node, const uint8_t* prev) {
  Blob b;
  uint64_t body = 0;
  if (!blob_open(dtb, &b) || !node_offset(b, node, &body)) return nullptr;
  Child c;
  bool ok = first_child(b, body, &c);
  if (prev) {
    // Walk the children so that the answer is always a child of `node`.
    while (ok && at(b, c.token.next) != prev) ok = next_sibling(b, &c);
    if (ok) ok = next_sibling(b, &c);
  }
  return ok ? at(b, c.token.next) : nullptr;
}

const uint8_t* fdt_find_child(uint64_t dtb, const uint8_t* node, const char* name, uint32_t len) {
  Blob b;
  uint64_t body = 0, child = 0;
  if (!name || !blob_open(dtb, &b) || !node_offset(b, node, &body)) return nullptr;
  return find_child(b, body, name, len, &child) ? at(b, child) : nullptr;
}

int32_t fdt_compat_reg_address(uint64_t dtb, const char* compatible, uint32_t index,
                               uint64_t* address_out) {
  Blob b;
  if (!address_out || !compatible || !fdt_has_end_token(dtb) || !blob_open(dtb, &b)) return 0;
  uint64_t off = 0;
  Token t;
  if (!root_token(b, &off, &t)) return 0;

  // Depth-first, parents before children: the document order. path[d] is
  // the body of the open node at depth d + 1; deeper nodes are not examined.
  uint64_t path[REG_SEARCH_DEPTH];
  uint64_t depth = 0;
  for (; read_token(b, off, &t); off = t.next) {
    if (t.type == TOK_BEGIN_NODE) {
      depth++;
      if (depth > REG_SEARCH_DEPTH) continue;
      path[depth - 1] = t.next;
      if (depth > 1 && node_has_compatible(b, t.next, compatible) && node_enabled(b, t.next))
        return reg_address(b, path, static_cast<uint32_t>(depth), index, address_out) ? 1 : 0;
    } else if (t.type == TOK_END_NODE) {
      if (depth == 0 || --depth == 0) return 0;
    } else if (t.type != TOK_PROP && t.type != TOK_NOP) {
      return 0;
    }
  }
  return 0;
}

int32_t fdt_find_console_uart(uint64_t dtb, UartInfo* out) {
  if (!out) return 0;
  *out = UartInfo{UART_NONE, 0, 0, 1};
  Blob b;
  if (!fdt_has_end_token(dtb) || !blob_open(dtb, &b)) return 0;
  uint64_t root = 0, chosen = 0;
  Token t;
  if (!root_token(b, &root, &t)) return 0;
  root = t.next;
  if (!find_child(b, root, "chosen", 6, &chosen)) return 0;

  // "stdout-path" is a path or an alias, optionally followed by ":options".
  uint32_t len = 0;
  const uint8_t* path = get_prop(b, chosen, "stdout-path", &len);
  if (!path) return 0;
  uint32_t path_len = text_len(path, len, ':');
  if (path_len == 0) return 0;
  if (path[0] != '/') {
    uint64_t aliases = 0;
    if (path_len > MAX_ALIAS_LEN || !find_child(b, root, "aliases", 7, &aliases)) return 0;
    const uint8_t* target =
        get_prop(b, aliases, reinterpret_cast<const char*>(path), path_len, &len);
    if (!target || len == 0 || target[0] != '/') return 0;
    path = target;
    path_len = text_len(path, len, 0);
  }

  // Resolve the path one component at a time; components are separated by
  // one or more slashes and compared whole, unit address included.
  uint64_t nodes[MAX_PATH_COMPONENTS + 1];
  uint32_t n = 0;
  nodes[n++] = root;
  uint32_t i = 0;
  for (;;) {
    while (i < path_len && path[i] == '/') i++;
    if (i == path_len) break;
    uint32_t start = i;
    while (i < path_len && path[i] != '/') i++;
    if (n > MAX_PATH_COMPONENTS) return 0;
    if (!find_child(b, nodes[n - 1], reinterpret_cast<const char*>(path + start), i - start,
                    &nodes[n]))
      return 0;
    n++;
  }
  if (n < 2) return 0;  // the path must name a node below the root
  uint64_t node = nodes[n - 1];
  if (!node_enabled(b, node)) return 0;
  uint64_t base = 0;
  if (!reg_address(b, nodes, n, 0, &base)) return 0;

  const uint8_t* compat = get_prop(b, node, "compatible", &len);
  if (!compat) return 0;
  UartInfo found{UART_NONE, base, 0, 1};
  if (list_contains(compat, len, "arm,pl011") || list_contains(compat, len, "arm,pl011-axi")) {
    found.kind = UART_PL011;
    found.shift = 2;
    found.width = 4;
  } else if (list_contains(compat, len, "ns16550a") || list_contains(compat, len, "ns16550") ||
             list_contains(compat, len, "snps,dw-apb-uart")) {
    found.kind = UART_16550;
    found.shift = prop_u32(b, node, "reg-shift", 0);
    found.width = prop_u32(b, node, "reg-io-width", 1);
    if (found.shift > 2 || (found.width != 1 && found.width != 4)) return 0;
  } else {
    return 0;
  }
  *out = found;
  return 1;
}

const uint8_t* fdt_find_first_prop(uint64_t dtb, const char* name, uint32_t* len_out) {
  Blob b;
  if (!name || !blob_open(dtb, &b)) return nullptr;
  uint32_t n = cstr_len(name);
  const uint8_t* value = nullptr;
  uint32_t len = 0;
  bool ok = walk(b, [&](const Token& t, uint64_t) {
    if (t.type != TOK_PROP || !name_is(t, name, n)) return false;
    value = t.value;
    len = t.len;
    return true;
  });
  if (!ok) return nullptr;
  if (len_out) *len_out = len;
  return value;
}

uint32_t fdt_first_prop_u32(uint64_t dtb, const char* name, uint32_t def) {
  uint32_t len = 0;
  const uint8_t* v = fdt_find_first_prop(dtb, name, &len);
  return v && len == 4 ? be32(v) : def;
}

const uint8_t* fdt_find_device_type(uint64_t dtb, const char* type) {
  Blob b;
  if (!type || !blob_open(dtb, &b)) return nullptr;
  uint32_t n = cstr_len(type);
  uint64_t found = 0;
  bool ok = walk(b, [&](const Token& t, uint64_t node) {
    if (t.type != TOK_PROP || !name_is(t, "device_type", 11)) return false;
    if (text_len(t.value, t.len, 0) != n || !bytes_equal(t.value, type, n)) return false;
    found = node;
    return true;
  });
  return ok ? at(b, found) : nullptr;
}

const uint8_t* fdt_find_node_by_name(uint64_t dtb, const char* name) {
  Blob b;
  if (!name || !blob_open(dtb, &b)) return nullptr;
  uint32_t n = cstr_len(name);
  uint64_t found = 0;
  bool ok = walk(b, [&](const Token& t, uint64_t node) {
    if (t.type != TOK_BEGIN_NODE || t.name_len < n || !bytes_equal(t.name, name, n)) return false;
    if (t.name_len != n && t.name[n] != '@') return false;
    found = node;
    return true;
  });
  return ok ? at(b, found) : nullptr;
}
