// The cross-assembler of the node source notation (the notation: asm.h).
//
// This is the reference the host ROM is held to: every check here is made in
// the same order as the ROM makes it, with the same limits and the same table
// accounting, so that both report the same first error on the same line and
// lay the same words. Names live in a map here and in hash chains in the ROM;
// what is counted against the table is the same: 3 + (length + 7) / 8 cells
// per name; per macro 2 more, and 8 + length per token of its body.
#include "asm.h"

#include <map>
#include <string>
#include <vector>

#include "mesh/node.h"
#include "rom/rom_errors.h"

namespace f18 {

namespace {


// asm_feed puts FS after each source and one EOT at the end. Both are 32 or less, so they can
// never be part of a word.
constexpr int32_t FS = 28;
constexpr int32_t EOT = 4;
// Only the opcodes that the packer or the dispatcher treats specially are named. The numbers must
// agree with the values in asm_builtins.
constexpr uint32_t NOP = 28, OP_PUSH = 29, OP_FETCH_P = 8, OP_UNEXT = 4, OP_NEXT = 5;
constexpr uint32_t OP_RET = 0, OP_EX = 1, OP_JUMP = 2, OP_CALL = 3, OP_IF = 6, OP_MIF = 7;
constexpr uint32_t OP_PLUS = 20, OP_AND = 21, OP_XOR = 22;

// Map cells the assembler knows: this build's map.
constexpr uint64_t MAP_PORT = V4_HOST_MAP.port, MAP_IO_END = MAP_PORT + NODE_IO_SIZE;
constexpr uint64_t MAP_HEAT_OP_END = V4_HOST_MAP.heat_op + NODE_HOOK_WINDOW_SIZE;
constexpr uint64_t MAP_RSTACK = V4_HOST_MAP.rstack_depth, MAP_FAILED = V4_HOST_MAP.failed;
constexpr uint64_t MAP_ERRLINE = V4_HOST_MAP.errline, MAP_DP = V4_HOST_MAP.dp, MAP_LATEST = V4_HOST_MAP.latest;
constexpr uint32_t MAP_IMG = static_cast<uint32_t>(V4_HOST_MAP.img);
// storable() tests one range and cuts the port window out of it, which is right only while the
// cells lie in this order.
static_assert(MAP_HEAT_OP_END < MAP_PORT && MAP_IO_END <= MAP_IMG && MAP_IMG + 3 < MAP_RSTACK,
              "the cells the assembler may store into lie as the notation says");
static_assert(V4_HOST_MAP.heat_op == ASM_TABLES_END, "the assembler's tables end where the hook window begins");

// Thrown from any depth and caught only in run(), so the first error ends the assembly.
struct Fail {
  int32_t code;
  uint32_t line;
};

struct Token {
  std::string text;  // empty never; FS and EOT are one-byte tokens
  bool fs() const { return text.size() == 1 && text[0] == FS; }
  bool eot() const { return text.size() == 1 && text[0] == EOT; }
  bool end() const { return fs() || eot(); }
};

// Rounds up to whole cells of 8 bytes: 8 characters take 1 cell, 9 take 2.
uint32_t cells_of(const std::string& s) { return static_cast<uint32_t>((s.size() + 7) / 8); }

// What value holds depends on kind: an opcode number for K_OP, an address for K_WORD and K_CODE,
// the number itself for K_CONST and K_VAR, and 0 for a name still waiting for its definition.
struct Entry {
  uint32_t kind;
  int64_t value;
  // Macros: the body's tokens and whether it takes an argument.
  std::vector<std::string> body;
  bool param = false;
};

// A branch laid with an empty address field. cw and slot say where the address goes, line is for
// the error if it never resolves, and seq tells which definition it was laid in.
struct Ref {
  std::string name;
  uint32_t cw, slot, line, seq;
};

// macro points into names_. A std::map does not move its entries on insertion and nothing is
// erased, so the pointer holds while the body defines more names.
struct Frame {
  const Entry* macro;
  size_t pos;
  std::string arg;
};

// NONE means the token may still be a name; OVERFLOW means it is a well-formed number that does
// not fit 64 bits.
enum class Num { NONE, OK, OVERFLOW };

class Assembler {
 public:
  // The feed is kept by reference and must outlive the object. A budget of 0 sets no limit,
  // because the token counter is raised before it is compared.
  Assembler(const std::string& feed, bool rom, uint64_t budget) : in_(feed), rom_(rom), budget_(budget) {
    r_.mem.assign(65536, 0);
    r_.written.assign(65536, 0);
    lo_ = rom ? ASM_ROM_BASE : 0;
    hi_ = rom ? ASM_ROM_END : ASM_IMAGE_END;
    here_ = lo_;
    // The built-in names are charged to the pool too, but directly, without the limit check that
    // alloc() makes.
    for (uint32_t i = 0; i < asm_builtin_count; i++) {
      const AsmBuiltin& b = asm_builtins[i];
      Entry e{b.kind, b.value, {}, false};
      names_[b.name] = e;
      pool_ += 3 + cells_of(b.name);
    }
  }

  // The result is filled in after a failure as well, with what was laid up to then. lowest and
  // highest cover only lo_ to hi_, so a cell stored outside that range does not widen them.
  AsmResult run() {
    try {
      main_loop();
    } catch (const Fail& f) {
      r_.error = f.code;
      r_.line = f.line;
    }
    r_.pool_used = pool_;
    for (auto& kv : names_)
      if (kv.second.kind < K_OP) r_.symbols[kv.first] = AsmSymbol{kv.second.kind, kv.second.value};
    bool any = false;
    for (uint32_t a = lo_; a < hi_; a++)
      if (r_.written[a]) {
        if (!any) r_.lowest = a;
        r_.highest = a;
        any = true;
      }
    return r_;
  }

 private:
  const std::string& in_;
  bool rom_;
  uint64_t budget_;
  AsmResult r_;
  size_t pos_ = 0;
  // One character of pushback, or -1 for none.
  int32_t back_ = -1;
  // line_ counts newlines through the whole feed and does not restart at FS. tokline_ is the line
  // where the last console token began; tokens from a macro body leave it alone, so their errors
  // name the line of the use.
  uint32_t line_ = 0, tokline_ = 0;
  // The character that ended the last console word. It has been consumed already, and dir_string
  // must know whether it was the end of the line.
  int32_t delim_ = 0;
  std::vector<Frame> frames_;
  std::map<std::string, Entry> names_;
  uint32_t pool_ = 0;
  // here_ is the next free cell. It may equal hi_, which means full; the check is made when a cell
  // is laid.
  uint32_t lo_, hi_, here_;
  // Packer.
  bool inword_ = false;
  // Address of the instruction word being filled, or -1 when none is open. While one is open, acc_
  // holds its k_ opcodes at five bits each, and nlits_ counts the literals laid behind it.
  int64_t cw_ = -1;
  uint32_t k_ = 0, nlits_ = 0;
  uint64_t acc_ = 0;
  // Number of the current definition, raised by end_word(). It keeps a label from resolving
  // references made in another definition.
  uint32_t seq_ = 0;
  std::vector<std::pair<std::string, uint32_t>> labels_;
  std::vector<Ref> refs_;
  struct For {
    uint32_t addr, line;
  };
  std::vector<For> fors_;
  bool started_ = false;

  [[noreturn]] void fail(int32_t code) { throw Fail{code, tokline_}; }
  [[noreturn]] void fail_at(int32_t code, uint32_t line) { throw Fail{code, line}; }

  // ---- Input ------------------------------------------------------------
  int32_t getc() {
    if (back_ >= 0) {
      int32_t c = back_;
      if (c != EOT) back_ = -1;  // EOT stays: the text has ended
      return c;
    }
    if (pos_ >= in_.size()) return EOT;
    return static_cast<uint8_t>(in_[pos_++]);
  }

  Token console_token() {
    for (;;) {
      int32_t c = getc();
      // Control characters count as blanks here, except FS and EOT, which become tokens of their
      // own.
      while (c <= 32 && c != EOT && c != FS) {
        if (c == 10) line_++;
        c = getc();
      }
      tokline_ = line_;
      if (c == EOT) {
        back_ = EOT;
        return Token{std::string(1, char(EOT))};
      }
      if (c == FS) return Token{std::string(1, char(FS))};
      std::string t;
      while (c > 32) {
        if (t.size() == ASM_NAME_MAX) fail(ERR_NAME_TOO_LONG);
        t.push_back(static_cast<char>(c));
        c = getc();
      }
      delim_ = c;
      if (c == 10) line_++;
      // The end mark is put back so that it comes out as the next token instead of vanishing as a
      // delimiter.
      if (c == EOT || c == FS) back_ = c;
      if (t == "\\") {
        // The delimiter already ended the comment. Reading on after a newline would swallow the
        // next line too.
        if (c == 10 || c == EOT || c == FS) continue;
        for (;;) {
          c = getc();
          if (c == 10) {
            line_++;
            break;
          }
          if (c == EOT || c == FS) {
            back_ = c;
            break;
          }
        }
        continue;
      }
      // The comment ends at the first ')', with no blank needed before it, and does not nest.
      // tokline_ still holds the line of the "(", so an unclosed comment is reported where it
      // opens.
      if (t == "(") {
        for (;;) {
          c = getc();
          if (c == ')') break;
          if (c == 10) line_++;
          if (c == EOT || c == FS) {
            if (c == EOT) back_ = EOT;
            fail(ERR_COMMENT_OPEN);
          }
        }
        continue;
      }
      return Token{t};
    }
  }

  bool from_frame() const { return !frames_.empty(); }

  // A frame is popped when a token is wanted and it has none left, so a
  // macro used as the last token of a body still counts toward the depth.
  Token token() {
    // The budget counts tokens from macro bodies and arguments as well as console tokens. The
    // token that reaches the budget is the one that fails: a budget of 10 lets 9 through.
    if (++r_.tokens == budget_) throw Fail{ASM_OUT_OF_BUDGET, tokline_};
    while (!frames_.empty() && frames_.back().pos == frames_.back().macro->body.size()) frames_.pop_back();
    if (frames_.empty()) return console_token();
    Frame& f = frames_.back();
    std::string t = f.macro->body[f.pos++];
    // The argument replaces "~" as one whole token. expand() reads arguments through here too, so
    // a "~" handed to an inner macro already stands for the outer argument.
    if (t == "~") t = f.arg;
    return Token{t};
  }

  // ---- Names ------------------------------------------------------------
  static Num number(const std::string& t, int64_t* out) {
    size_t i = 0;
    bool neg = false, hex = false;
    if (i < t.size() && t[i] == '-') {
      neg = true;
      i++;
    }
    if (i < t.size() && t[i] == '$') {
      hex = true;
      i++;
    }
    // A bare "-", "$" or "-$" has no digits and is not a number, which leaves "-" free to be an
    // operator name.
    if (i == t.size()) return Num::NONE;
    uint64_t v = 0;
    bool over = false;
    for (; i < t.size(); i++) {
      char c = t[i];
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (hex && c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return Num::NONE;
      if (hex) {
        // The top four bits would be shifted out by the next digit.
        if (v >> 60) over = true;
        v = (v << 4) | d;
      } else {
        // The largest value is 18446744073709551615, so once v is 1844674407370955161 the last
        // digit may be at most 5.
        if (v > 1844674407370955161ull || (v == 1844674407370955161ull && d > 5)) over = true;
        v = v * 10 + d;
      }
    }
    // Overflow is reported only after every character was checked, so twenty nines followed by an
    // x is still a name, not a bad number.
    if (over) return Num::OVERFLOW;
    *out = static_cast<int64_t>(neg ? 0 - v : v);
    return Num::OK;
  }

  // The length test keeps ":" itself a directive.
  static bool label_syntax(const std::string& t) { return t.size() >= 2 && t.back() == ':'; }

  Entry* find_global(const std::string& t) {
    auto it = names_.find(t);
    return it == names_.end() ? nullptr : &it->second;
  }
  // Labels are searched before the global names wherever both could match, so inside its
  // definition a label hides a word of the same name.
  const std::pair<std::string, uint32_t>* find_label(const std::string& t) {
    for (auto& l : labels_)
      if (l.first == t) return &l;
    return nullptr;
  }
  static bool builtin_kind(uint32_t k) { return k >= K_OP; }

  // A name for a definition: 19, 3, 4 in that order. Returns the existing
  // entry (a K_UNDEF placeholder, or with allow_var a variable) or null.
  Entry* name_token(Token* out, bool allow_var) {
    Token t = token();
    if (t.end()) fail(ERR_MISSING);
    int64_t v;
    // dispatch() tests for these two forms before it looks up a name, so a name of either form
    // could never be used.
    if (label_syntax(t.text) || number(t.text, &v) != Num::NONE) fail(ERR_BAD_NAME);
    Entry* e = find_global(t.text);
    if (e && builtin_kind(e->kind)) fail(ERR_BAD_NAME);
    if (e && e->kind != K_UNDEF && !(allow_var && e->kind == K_VAR)) fail(ERR_DEFINED);
    *out = t;
    return e;
  }

  void alloc(uint32_t cells) {
    // Checked before the cells are added, so the pool may be filled exactly and a refused request
    // leaves it unchanged.
    if (pool_ + cells > ASM_POOL_CELLS) fail(ERR_NAMES_FULL);
    pool_ += cells;
  }

  // Callers come here only when the name has no entry yet, so each name is charged once. A name of
  // 9 characters costs 3 + 2 = 5 cells.
  Entry* define(const std::string& name, uint32_t kind, int64_t value) {
    alloc(3 + cells_of(name));
    Entry& e = names_[name];
    e = Entry{kind, value, {}, false};
    return &e;
  }

  // Gives a placeholder or new name its definition; a word or code name
  // resolves what waits for it.
  void define_or_convert(Entry* e, const std::string& name, uint32_t kind, int64_t value) {
    if (!e) {
      define(name, kind, value);
      return;
    }
    // The placeholder was paid for when the name was first met, so its definition costs nothing
    // more.
    if (e->kind == K_UNDEF) {
      if (kind == K_WORD || kind == K_CODE) {
        e->kind = kind;
        e->value = value;
        resolve(name, value, false);
        return;
      }
      // Branches waiting for this name need an address, which a constant or a variable does not
      // give them.
      for (const Ref& r : refs_)
        if (r.name == name) fail(ERR_NOT_TARGET);
    }
    e->kind = kind;
    e->value = value;
  }

  // ---- Packer -----------------------------------------------------------
  void put(uint32_t addr, int64_t v) {
    r_.mem[addr] = v;
    r_.written[addr] = 1;
  }

  void open_word() {
    if (cw_ >= 0) return;
    if (here_ >= hi_) fail(ERR_NO_FIT);
    // The cell is taken at once, before the word's contents are known, so that literals laid
    // meanwhile land behind it.
    cw_ = here_++;
    k_ = 0;
    acc_ = 0;
    nlits_ = 0;
    put(static_cast<uint32_t>(cw_), 0);
  }

  void close_word() {
    if (cw_ < 0) return;
    while (k_ < 6) {
      acc_ = acc_ * 32 + NOP;
      k_++;
    }
    // Six slots of five bits make 30 bits; the shift puts slot 0 in bits 31 to 27 and leaves the
    // lowest two bits zero.
    put(static_cast<uint32_t>(cw_), static_cast<int64_t>((acc_ << 2) & 0xFFFFFFFFu));
    cw_ = -1;
  }

  void op(uint32_t o) {
    open_word();
    acc_ = acc_ * 32 + o;
    k_++;
    // These two opcodes end the word early, and close_word() fills the remaining slots with nops.
    if (o == OP_RET || o == OP_EX || k_ == 6) close_word();
  }

  void lay(int64_t v) {
    if (here_ >= hi_) fail(ERR_NO_FIT);
    put(here_++, v);
  }

  // Each literal takes an @p slot here and the next free cell behind the word. Two literals in a
  // word at 100 go to 101 and 102, in the order of their slots. The word must be open before lay()
  // runs, or the value would take its cell.
  void lit(int64_t v) {
    open_word();
    acc_ = acc_ * 32 + OP_FETCH_P;
    k_++;
    nlits_++;
    lay(v);
    if (k_ == 6) close_word();
  }

  // The address field is all that is left below the branch opcode: 27 bits in slot 0, then 22, 17,
  // 12, 7, and 2 bits in slot 5.
  static uint64_t mask(uint32_t slot) { return (uint64_t(1) << (27 - 5 * slot)) - 1; }

  // The opcode goes into slot k_ and the field fills the rest, so the word is finished without
  // nops.
  void branch_word(uint32_t o, uint64_t field) {
    uint64_t w = ((acc_ * 32 + o) << (27 - 5 * k_)) | field;
    put(static_cast<uint32_t>(cw_), static_cast<int64_t>(w & 0xFFFFFFFFu));
    cw_ = -1;
  }

  void branch(uint32_t o, int64_t target) {
    open_word();
    uint64_t t = static_cast<uint64_t>(target);
    uint64_t p = static_cast<uint64_t>(cw_) + 1 + nlits_;
    // The field carries only the low bits of the target; the bits above it must match p, the
    // address just past the word and its literals. With k_ = 3 the field has 12 bits, so from p =
    // $1389 the target $0200 does not fit, and the branch moves to slot 0 of a new word.
    if ((p & ~mask(k_)) != (t & ~mask(k_))) {
      // The word was only just opened, so another one would give no wider field.
      if (k_ == 0) fail(ERR_NO_FIT);
      close_word();
      open_word();
      p = static_cast<uint64_t>(cw_) + 1;
      if ((p & ~mask(0)) != (t & ~mask(0))) fail(ERR_NO_FIT);
    }
    branch_word(o, t & mask(k_));
  }

  void branch_forward(uint32_t o, const std::string& name) {
    if (refs_.size() == ASM_REFS_MAX) fail(ERR_REFS_FULL);
    open_word();
    // The target is not known yet, so a slot with room must be chosen now. Slot 2 still has 17
    // bits, enough for every one of the 65536 cells, while slot 3 would reach only 4095.
    if (k_ > 2) {
      close_word();
      open_word();
    }
    // Recorded before branch_word() closes the word and loses its address.
    refs_.push_back(Ref{name, static_cast<uint32_t>(cw_), k_, tokline_, seq_});
    branch_word(o, 0);
  }

  // Resolves the references to name: with local, only this word's.
  void resolve(const std::string& name, int64_t target, bool local) {
    // The index stays put after a removal, because the reference moved into this place has not
    // been looked at. The moves also decide which reference is at the front, and so which line an
    // undefined name is reported on.
    for (size_t i = 0; i < refs_.size();) {
      Ref& r = refs_[i];
      if (r.name != name || (local && r.seq != seq_)) {
        i++;
        continue;
      }
      uint64_t t = static_cast<uint64_t>(target);
      // Unlike branch(), this takes no upper bits from the branch's own address: the whole target
      // must fit the field.
      if (t & ~mask(r.slot)) fail(ERR_NO_FIT);
      // The field was laid as zero and each reference is patched once, so adding sets it without
      // touching the opcodes.
      put(r.cw, static_cast<int64_t>(static_cast<uint64_t>(r_.mem[r.cw]) + t));
      r = refs_.back();  // the last reference takes its place, as in the ROM
      refs_.pop_back();
    }
  }

  void end_word() {
    // With several loops open, the innermost is reported, on the line of its "for".
    if (!fors_.empty()) fail_at(ERR_FOR, fors_.back().line);
    close_word();
    inword_ = false;
    // Labels end with their definition. References that no label took stay in refs_ and wait for a
    // global name.
    labels_.clear();
    seq_++;
  }

  // ---- Values -----------------------------------------------------------
  int64_t amp() {
    Token t = token();
    if (t.end()) fail(ERR_MISSING);
    if (find_label(t.text)) fail(ERR_AMP);
    Entry* e = find_global(t.text);
    if (!e || (e->kind != K_WORD && e->kind != K_CODE)) fail(ERR_AMP);
    return e->value;
  }

  // Evaluates in postfix order on a small stack: [ 2 3 + 4 * ] gives 20. Exactly one value must be
  // left at the "]".
  int64_t bracket() {
    std::vector<int64_t> s;
    for (;;) {
      Token t = token();
      if (t.end()) fail(ERR_MISSING);
      int64_t v;
      Num n = number(t.text, &v);
      if (n == Num::OVERFLOW) fail(ERR_NUMBER);
      if (n == Num::OK) {
        if (s.size() == ASM_BRACKET_MAX) fail(ERR_NOT_VALUE);
        s.push_back(v);
        continue;
      }
      if (find_label(t.text)) fail(ERR_NOT_VALUE);
      Entry* e = find_global(t.text);
      if (!e || e->kind == K_UNDEF) fail(ERR_UNDEFINED);
      const std::string& x = t.text;
      if (x == "]") {
        if (s.empty()) fail(ERR_MISSING);
        if (s.size() > 1) fail(ERR_NOT_VALUE);
        return s[0];
      }
      // The first three are opcodes in a definition and operators only here; the K_BOP names have
      // no meaning outside brackets.
      bool binop = (e->kind == K_OP && (e->value == OP_PLUS || e->value == OP_AND || e->value == OP_XOR)) ||
                   e->kind == K_BOP;
      if (binop) {
        if (s.size() < 2) fail(ERR_MISSING);
        // The top of the stack is the right operand, so [ 10 3 - ] is 7. The arithmetic is
        // unsigned and wraps at 64 bits.
        uint64_t b = static_cast<uint64_t>(s.back());
        s.pop_back();
        uint64_t a = static_cast<uint64_t>(s.back());
        uint64_t r;
        if (x == "+")
          r = a + b;
        else if (x == "-")
          r = a - b;
        else if (x == "*")
          r = a * b;
        else if (x == "and")
          r = a & b;
        else if (x == "or")
          r = a | b;
        else
          r = a ^ b;
        s.back() = static_cast<int64_t>(r);
        continue;
      }
      if (e->kind == K_RES) fail(ERR_BAD_NAME);
      if (e->kind == K_CONST || e->kind == K_VAR) {
        v = e->value;
      } else if (x == "here") {
        v = here_;
      } else if (x == "&") {
        v = amp();
      } else {
        fail(ERR_NOT_VALUE);
      }
      if (s.size() == ASM_BRACKET_MAX) fail(ERR_NOT_VALUE);
      s.push_back(v);
    }
  }

  // The value a K_VAL name stands for (here, & NAME, [ ... ]).
  int64_t val_of(const std::string& x) {
    // As a literal this is read before lit() opens a word. With here_ at 100 and no word open, the
    // literal is 100, and the word that loads it lands at 100 itself.
    if (x == "here") return here_;
    if (x == "&") return amp();
    return bracket();
  }

  int64_t value() {
    Token t = token();
    if (t.end()) fail(ERR_MISSING);
    int64_t v;
    Num n = number(t.text, &v);
    if (n == Num::OVERFLOW) fail(ERR_NUMBER);
    if (n == Num::OK) return v;
    if (find_label(t.text)) fail(ERR_NOT_VALUE);
    Entry* e = find_global(t.text);
    if (!e || e->kind == K_UNDEF) fail(ERR_UNDEFINED);
    if (e->kind == K_CONST || e->kind == K_VAR) return e->value;
    if (e->kind == K_VAL) return val_of(t.text);
    if (e->kind == K_RES) fail(ERR_BAD_NAME);
    fail(ERR_NOT_VALUE);
  }

  // A ROM may store only into its own range. A system may also reach the two cells let through by
  // name, and the cells between the hook window and MAP_RSTACK apart from the ports and two
  // reserved cells.
  bool storable(int64_t a) const {
    if (a < 0) return false;
    uint64_t u = static_cast<uint64_t>(a);
    if (u >= lo_ && u < hi_) return true;
    if (rom_) return false;
    if (u == MAP_DP || u == MAP_LATEST) return true;
    if (u < MAP_HEAT_OP_END || u >= MAP_RSTACK) return false;
    if (u >= MAP_PORT && u < MAP_IO_END) return false;
    return u != MAP_FAILED && u != MAP_ERRLINE;
  }

  // A count byte comes first, then the characters, four bytes to a cell with the lowest byte first
  // and zeros at the end. "abc" is one cell, $63626103; "abcd" needs a second cell holding $64.
  // The count must stay below 256 or it would spill into the first character.
  void lay_string(const std::string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    uint32_t cells = (n + 1 + 3) / 4;
    for (uint32_t c = 0; c < cells; c++) {
      uint64_t w = 0;
      for (uint32_t b = 0; b < 4; b++) {
        uint32_t i = c * 4 + b;
        uint64_t byte = i == 0 ? n : (i <= n ? static_cast<uint8_t>(s[i - 1]) : 0);
        w |= byte << (8 * b);
      }
      lay(static_cast<int64_t>(w));
    }
  }

  // ---- Directives -------------------------------------------------------
  void dir_colon() {
    // This must come before the address is taken, since closing the last word settles the state
    // the new definition starts from. The name is entered before its body is read, so a word can
    // call itself.
    end_word();
    Token t;
    Entry* e = name_token(&t, false);
    define_or_convert(e, t.text, K_WORD, here_);
    inword_ = true;
  }

  // The name is entered (as waiting for its definition) before its value is
  // read, as the ROM does: the ROM's token buffer is needed for the value.
  void dir_named(uint32_t kind) {
    Token t;
    Entry* e = name_token(&t, kind == K_VAR);
    if (!e) e = define(t.text, K_UNDEF, 0);
    // A variable keeps its old value until the new one is complete, so set n [ n 1 + ] counts up.
    // A new name is still undefined here and cannot be used in its own value.
    int64_t v = value();
    define_or_convert(e, t.text, kind, v);
  }

  void dir_string() {
    end_word();
    // The characters are read straight from the feed so that blanks, "(" and "\" are kept, and a
    // macro body holds only tokens.
    if (from_frame()) fail(ERR_IN_MACRO);
    if (delim_ == 10 || delim_ == FS || delim_ == EOT) fail(ERR_MISSING);
    std::string s;
    for (;;) {
      int32_t c = getc();
      if (c == '"') break;
      if (c == 10 || c == FS || c == EOT) {
        if (c == EOT) back_ = EOT;
        fail(ERR_MISSING);
      }
      if (s.size() == ASM_STRING_MAX) fail(ERR_NAME_TOO_LONG);
      s.push_back(static_cast<char>(c));
    }
    lay_string(s);
  }

  void dir_macro() {
    if (from_frame()) fail(ERR_IN_MACRO);
    // Kept because tokline_ moves on while the body is read, and an unclosed macro is reported
    // where it began.
    uint32_t line0 = tokline_;
    Token t;
    Entry* e = name_token(&t, false);
    if (e && e->kind == K_UNDEF)
      for (const Ref& r : refs_)
        if (r.name == t.text) fail(ERR_NOT_TARGET);
    if (!e) e = define(t.text, K_MACRO, 0);
    e->kind = K_MACRO;
    alloc(2);  // the body's end and whether it takes an argument
    e->body.clear();
    e->param = false;
    // The body is stored as plain text and its names are looked up at each use. Comments are gone
    // by now and cost nothing. A new macro inc with the body 1 + costs 4 cells for the name, 2,
    // and 9 for each token: 24.
    for (;;) {
      Token b = token();
      if (b.end()) fail_at(ERR_MACRO_OPEN, line0);
      if (b.text == "endmacro") break;
      alloc(8 + static_cast<uint32_t>(b.text.size()));  // a token record: 7 cells, the length, the bytes
      if (b.text == "~") e->param = true;
      e->body.push_back(b.text);
    }
  }

  void dir_start() {
    if (from_frame()) fail(ERR_IN_MACRO);
    end_word();
    Token t = token();
    if (t.end()) fail(ERR_MISSING);
    Entry* e = find_global(t.text);
    if (!e || e->kind != K_WORD) fail(ERR_START_NOT_WORD);
    // Nothing can be defined after "start", so a reference still waiting can never be resolved.
    if (!refs_.empty()) fail_at(ERR_UNDEFINED, refs_.front().line);
    put(MAP_IMG, e->value);
    r_.entry = e->value;
    // Only the end marks of the remaining sources may follow, up to the end of the text.
    for (;;) {
      Token x = token();
      if (x.eot()) break;
      if (!x.fs()) fail(ERR_AFTER_START);
    }
    started_ = true;
  }

  void dir_for() {
    if (!inword_) fail(ERR_NOT_OPCODE);
    if (fors_.size() == ASM_FOR_MAX) fail(ERR_FOR);
    op(OP_PUSH);
    // The loop body must begin in a word of its own, because "next" branches to a whole cell.
    // here_ is then that cell.
    close_word();
    fors_.push_back(For{here_, tokline_});
  }

  // Directives that lay data or move here_ end the open definition. "constant", "set", "code",
  // "store" and "macro" do not, so they may stand inside one.
  void directive(const std::string& x) {
    if (x == ":") return dir_colon();
    if (x == "constant") return dir_named(K_CONST);
    if (x == "set") return dir_named(K_VAR);
    if (x == "code") return dir_named(K_CODE);
    if (x == "org") {
      end_word();
      int64_t v = value();
      // hi_ itself is accepted and means no room is left; the next cell laid there fails.
      if (v < static_cast<int64_t>(lo_) || v > static_cast<int64_t>(hi_)) fail(ERR_ADDRESS);
      here_ = static_cast<uint32_t>(v);
      return;
    }
    if (x == "store") {
      int64_t a = value();
      // The address is checked before the value is read, so of two errors the one in the address
      // is reported.
      if (!storable(a)) fail(ERR_ADDRESS);
      int64_t v = value();
      put(static_cast<uint32_t>(a), v);
      return;
    }
    if (x == ",") {
      end_word();
      lay(value());
      return;
    }
    if (x == ",\"") return dir_string();
    if (x == ",name") {
      end_word();
      Token t = token();
      if (t.end()) fail(ERR_MISSING);
      lay_string(t.text);
      return;
    }
    if (x == "macro") return dir_macro();
    if (x == "endmacro") fail(ERR_MACRO_OPEN);
    if (x == "start") return dir_start();
    if (x == "for") return dir_for();
  }

  void expand(Entry* m) {
    // A macro that uses itself ends here. The check comes before the argument is read, and applies
    // to an empty body too.
    if (frames_.size() == ASM_MACRO_DEPTH) fail(ERR_MACRO_DEEP);
    std::string arg;
    if (m->param) {
      Token t = token();
      if (t.end()) fail(ERR_MISSING);
      arg = t.text;
    }
    if (!m->body.empty()) frames_.push_back(Frame{m, 0, arg});
  }

  // A branch or call to the token t.
  void target(uint32_t o, const Token& t) {
    if (t.end()) fail(ERR_MISSING);
    int64_t v;
    if (label_syntax(t.text) || number(t.text, &v) != Num::NONE) fail(ERR_NOT_TARGET);
    if (auto* l = find_label(t.text)) return branch(o, l->second);
    Entry* e = find_global(t.text);
    if (e && (e->kind == K_WORD || e->kind == K_CODE)) return branch(o, e->value);
    if (e && e->kind != K_UNDEF) fail(ERR_NOT_TARGET);
    // The placeholder charges the name once, however many branches wait for it, and may turn out
    // to be a label later in this definition.
    if (!e) define(t.text, K_UNDEF, 0);
    branch_forward(o, t.text);
  }

  void label(const std::string& t) {
    if (!inword_) fail(ERR_NOT_OPCODE);
    std::string name = t.substr(0, t.size() - 1);
    int64_t v;
    if (label_syntax(name) || number(name, &v) != Num::NONE) fail(ERR_BAD_NAME);
    Entry* e = find_global(name);
    if (e && builtin_kind(e->kind)) fail(ERR_BAD_NAME);
    if (find_label(name)) fail(ERR_LABEL_DEFINED);
    if (labels_.size() == ASM_LABELS_MAX) fail(ERR_LABELS_FULL);
    // Only whole cells have addresses, so the word is padded and closed and the label names the
    // cell after it and its literals.
    close_word();
    labels_.push_back({name, here_});
    // Only this definition's references are resolved. The entry stays a placeholder, so other
    // definitions can still wait for a global word of the same name.
    if (e && e->kind == K_UNDEF) resolve(name, here_, true);
  }

  void code_op(uint32_t o) {
    switch (o) {
      case OP_JUMP:
      case OP_CALL:
      case OP_IF:
      case OP_MIF: return target(o, token());
      case OP_NEXT: {
        if (fors_.empty()) fail(ERR_FOR);
        For f = fors_.back();
        fors_.pop_back();
        return branch(OP_NEXT, f.addr);
      }
      case OP_UNEXT: {
        if (fors_.empty()) fail(ERR_FOR);
        For f = fors_.back();
        // "unext" carries no address, so the loop must lie in one word: either nothing was laid
        // since "for", or the first word of the body is still open and has no literals. That
        // leaves room for at most five opcodes before it.
        bool fits = (cw_ < 0 && here_ == f.addr) || (cw_ == static_cast<int64_t>(f.addr) && nlits_ == 0);
        if (!fits) fail(ERR_UNEXT);
        fors_.pop_back();
        return op(OP_UNEXT);
      }
      default: return op(o);
    }
  }

  void dispatch(const Token& t) {
    const std::string& x = t.text;
    if (label_syntax(x)) return label(x);
    int64_t v;
    Num n = number(x, &v);
    if (n == Num::OVERFLOW) fail(ERR_NUMBER);
    if (n == Num::OK) {
      if (!inword_) fail(ERR_NOT_OPCODE);
      return lit(v);
    }
    // A label used as a plain word is a call to it, and is tried before the global names.
    if (auto* l = find_label(x)) return branch(OP_CALL, l->second);
    Entry* e = find_global(x);
    uint32_t kind = e ? e->kind : K_UNDEF;
    if (e && kind == K_DIR) return directive(x);
    if (e && kind == K_MACRO) return expand(e);
    if (e && kind == K_RES) fail(ERR_BAD_NAME);
    // lit() lays this opcode together with its value; written alone it would have no value cell
    // behind it.
    if (e && kind == K_OP && e->value == OP_FETCH_P) fail(ERR_AT_P);
    // Directives and macros were handled above because they are allowed outside a definition;
    // everything below lays code.
    if (!inword_) fail(ERR_NOT_OPCODE);
    switch (kind) {
      case K_UNDEF: return target(OP_CALL, t);
      case K_WORD:
      case K_CODE: return branch(OP_CALL, e->value);
      case K_CONST:
      case K_VAR: return lit(e->value);
      case K_VAL: return lit(val_of(x));
      case K_OP: return code_op(static_cast<uint32_t>(e->value));
      default: fail(ERR_NOT_OPCODE);
    }
  }

  void main_loop() {
    for (;;) {
      Token t = token();
      if (t.eot()) {
        // A system must end through "start", while a ROM may simply end with its text.
        if (!rom_) fail(ERR_NO_START);
        end_word();
        if (!refs_.empty()) fail_at(ERR_UNDEFINED, refs_.front().line);
        return;
      }
      if (t.fs()) continue;
      dispatch(t);
      if (started_) return;
    }
  }
};

}  // namespace

// A code outside 1 to ASM_ERROR_LAST gets the text at index 0, so the table is never read out of
// bounds.
const char* asm_error_text(int32_t code) {
  static_assert(ASM_ERROR_LAST == static_cast<int32_t>(V4_ROM_ERROR_CODE_COUNT), "one table of errors");
  return V4_ROM_ERROR_TEXT[code >= 1 && code <= ASM_ERROR_LAST ? code : 0];
}

// The built-in names, in the order the ROM enters them (its table in
// capsules/v4/rom/main.f18 must match: the build compares them).
const AsmBuiltin asm_builtins[] = {
    {";", K_OP, 0},       {"ex", K_OP, 1},      {"jump", K_OP, 2},   {"call", K_OP, 3},
    {"unext", K_OP, 4},   {"next", K_OP, 5},    {"if", K_OP, 6},     {"-if", K_OP, 7},
    {"@p", K_OP, 8},      {"@+", K_OP, 9},      {"@b", K_OP, 10},    {"@", K_OP, 11},
    {"!p", K_OP, 12},     {"!+", K_OP, 13},     {"!b", K_OP, 14},    {"!", K_OP, 15},
    {"+*", K_OP, 16},     {"2*", K_OP, 17},     {"2/", K_OP, 18},    {"inv", K_OP, 19},
    {"+", K_OP, 20},      {"and", K_OP, 21},    {"xor", K_OP, 22},   {"drop", K_OP, 23},
    {"dup", K_OP, 24},    {"pop", K_OP, 25},    {"over", K_OP, 26},  {"a", K_OP, 27},
    {"nop", K_OP, 28},    {"push", K_OP, 29},   {"b!", K_OP, 30},    {"a!", K_OP, 31},
    {":", K_DIR, 0},      {"constant", K_DIR, 0}, {"set", K_DIR, 0}, {"code", K_DIR, 0},
    {"org", K_DIR, 0},    {"store", K_DIR, 0},  {",", K_DIR, 0},     {",\"", K_DIR, 0},
    {",name", K_DIR, 0},  {"macro", K_DIR, 0},  {"endmacro", K_DIR, 0}, {"start", K_DIR, 0},
    {"for", K_DIR, 0},    {"here", K_VAL, 0},   {"&", K_VAL, 0},     {"[", K_VAL, 0},
    {"-", K_BOP, 0},      {"*", K_BOP, 0},      {"or", K_BOP, 0},    {"~", K_RES, 0},
    {"]", K_RES, 0},
};
const uint32_t asm_builtin_count = sizeof(asm_builtins) / sizeof(asm_builtins[0]);

// The newline ends a last line that has none, and the FS stops an unclosed comment or macro from
// running into the next source. The added newlines are counted, so line numbers run on through all
// sources.
std::string asm_feed(const std::vector<std::string>& sources) {
  std::string s;
  for (const std::string& src : sources) {
    s += src;
    s += '\n';
    s += static_cast<char>(FS);
  }
  s += static_cast<char>(EOT);
  return s;
}

// The feed is needed only during the call. Running out of the budget is reported in the result
// like any other error.
AsmResult asm_system(const std::string& feed, uint64_t token_budget) {
  return Assembler(feed, false, token_budget).run();
}
AsmResult asm_rom(const std::string& feed) { return Assembler(feed, true, 0).run(); }

}  // namespace f18
