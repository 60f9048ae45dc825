// f18asm: the host cross-assembler of the node source notation. The host ROM
// (capsules/v4/rom/*.f18) is an assembler of the same notation written in
// node code; both assemble the same text to the same words and report the
// same error on the same line. This file is where the notation is written
// down.
//
// ===== The node source notation ==========================================
//
// Text and tokens. A source is text; tokens are runs of bytes above 32,
// separated by blanks (bytes 0..32). Newline (10) ends a line; lines are
// counted from 0 over all the text fed, one newline after another. The host
// feeds the sources one after another, each followed by a newline and FS
// (28), and one EOT (4) after the last. FS is a blank that nothing may span
// (an open ( comment or macro); EOT ends the text. A token is at most 31
// bytes (error 1). Names are case-sensitive.
//
//   \ text        a comment to the end of the line
//   ( text )      a comment to the next ")", over lines if need be (2 when
//                 the source ends first)
//
// Numbers: an optional "-", then decimal digits, or "$" and hexadecimal
// digits (0-9 a-f A-F): 12, -7, $7FFF, -$10. The digits must give less than
// 2^64 (16); "-" negates in two's complement. Anything else is a name.
//
// Names stand for what was defined under them. A definition's name may not
// be a number, a built-in name (below), or end with ":" (3), and may be
// defined once only (4): a later definition of the same name is an error,
// except for set (below). A name is entered before its value is read, so
// "constant x x" is 15. The assembler keeps at most as many names and macro
// bodies as its table holds (5).
//
// Where things go. Code and data are laid at the location "here", from 0
// upward; the image area is RAM 0..16383 (6 when it is full). While the
// assembler runs, RAM 16384..29215 holds its own tables; they are zero when
// the system starts.
//
// Values. Wherever a value is wanted it is one token:
//   12  $FF      a number
//   NAME         a constant or a variable (its value now)
//   here         the location (in a word: the cell after the open
//                instruction word and its literals)
//   & NAME       the address of a word or code name already defined (17)
//   [ ... ]      a value worked out now, in postfix: numbers, constants,
//                variables, here and & NAME push; + - * and or xor take two
//                (19 when there are fewer); "]" must leave one (19 none, 22
//                more); at most 16 wait at a time (22)
// A name never defined there is 15; any other name is not a value (22).
//
// Directives (operands follow the directive):
//   constant NAME VALUE   NAME stands for VALUE
//   set NAME VALUE        an assembler variable: the first set makes it,
//                         later sets change it; a literal or value takes the
//                         value it has at that point
//   code NAME VALUE       NAME is code at address VALUE: called, jumped to
//                         and taken by & like a word (a ROM entry, say)
//   org VALUE             here = VALUE, 0..16384 (25)
//   store ADDR VALUE      RAM[ADDR] = VALUE, now. ADDR is in the image area
//                         or is a cell of the system above the assembler's
//                         tables: 29249..32751 but not the I/O block
//                         29929..29946, (FAILED) or (ERRLINE); or DP or
//                         (LATEST) (25 otherwise)
//   , VALUE               lays VALUE at here
//   ," text"              lays a counted string at here: a count byte, then
//                         the bytes, four to a cell (byte i of the string in
//                         bits 8 x (i mod 4) upward of its cell), the rest of
//                         the last cell zero. The text starts after the one
//                         blank that ends ,"  and runs to the next " on the
//                         same line (19 when there is none); at most 255
//                         bytes (1)
//   ,name NAME            lays the token that follows as a counted string,
//                         as ," does (any token: DUP, +, 0=)
//   macro NAME ... endmacro
//                         NAME stands for the tokens between (comments left
//                         out). Using NAME puts them in its place. A body
//                         that holds the token ~ takes one token more where
//                         it is used: its argument, which each ~ of the body
//                         stands for. Bodies that use macros nest 8 deep
//                         (20), a body counting until a token past its last
//                         is wanted. macro, start and ," may not come from a
//                         body (8); endmacro without macro, or a source that
//                         ends in a body, is 9
//   : NAME                begins the word NAME at a new instruction word
//   start NAME            the end: NAME, a word (24), is written into the
//                         image record's first cell, (IMG); every reference
//                         must be resolved (15); only blanks and comments may
//                         follow (26). The assembler then clears its tables,
//                         empties both stacks and jumps to NAME (A and B are
//                         as it left them). The text must end with start
//                         (23). The rest of the image record (fault vector,
//                         wait start, wait end) is the text's to store; the
//                         engine takes no entry, vector or wait start of 0.
//
// Words and code. ": NAME" opens a word, which lasts until the next ":",
// ",", ',"', ",name", "org" or "start" (the directives that lay data or end
// the text; the others may stand inside a word). Code may only be written in
// a word (7). In a word:
//   an opcode mnemonic    packs that opcode into the next slot:
//                         ; ex unext @+ @b @ !p !+ !b ! +* 2* 2/ inv + and
//                         xor drop dup pop over a nop push b! a!
//                         (@p is never written: write the number, 18)
//   a value               a literal: @p in the next slot, the value in the
//                         cell after the instruction word (after the earlier
//                         literals of the same word)
//   NAME                  a word, code name or label: call NAME
//   jump T  call T  if T  -if T
//                         that branch to T: a label, a word or a code name;
//                         something else is 14
//   label:                a label of this word at the next instruction word;
//                         labels are the word's own (at most 32: 11; a second
//                         of the same name: 10) and come before other names
//   for                   packs push and opens a loop at the next
//                         instruction word (8 deep: 12)
//   next                  closes the loop: next, back to its start
//   unext                 closes a loop held in one instruction word: the
//                         loop's start word, with no literal (13)
//   (next or unext with no loop open, or a word that ends with one open: 12)
// A name not yet defined may be called or branched to before its definition:
// a label later in the same word, or else a word or code name defined later,
// resolves it (at most 512 wait at a time: 21). start finds any still
// waiting: 15 (on the line of the first). A name that waits for its
// definition and is then made a constant, variable or macro is 14.
//
// Packing. An instruction word holds six 5-bit slots (slot 0 in bits 27..31)
// and a 2-bit field in bits 0..1, always 0 here. Slots are filled in order; a
// word is closed by ; or ex, by a branch (its address takes the slots after
// it), by a label, for, or the end of the word, when the slots left hold nop.
// A branch whose target its slot's address bits cannot reach goes to slot 0
// of a new word; one to a name not yet defined goes to slot 0, 1 or 2. A
// branch that slot 0 cannot reach is 6.
//
// Errors. The first error ends the assembly: its code goes into (FAILED) and
// the line of the token it was found at into (ERRLINE), except that an open
// ( comment reports the line of its "(", an open macro the line of "macro", a
// loop left open the line of its "for", and 15 the line of the reference.
// Inside a macro body, the line is that of the last token read from the
// text. The codes and their texts: asm_error_text.
//
// The map. The first source fed, "v4:sys:map-64.f18", is generated from the
// engine's map record: a constant for each address of the map (CONSOLE-TX,
// (PORT), DP, (IMG) ...), for each register of the I/O block ((WIRE),
// (WIRE-DO) ...), and a code name for each shared ROM entry, the same in every
// node's ROM (their stack effects: capsules/v4/rom/math.f18):
//   UM* ( u1 u2 -- lo hi )   UM/MOD ( lo hi u -- rem quot )
//   D+ ( l1 h1 l2 h2 -- l h )   DNEGATE ( lo hi -- lo' hi' )
//   Q.* ( a b -- c )   Q./ ( a b -- c )
// They use the stacks, A and B, and no RAM.
//
// Example: a dictionary entry (cells xt-4 .. xt-1: word id, flags, name
// address, link) laid by a macro before each word's code.
//   set link 0   set id 0   set nm 0
//   macro entry                   \ entry NAME: the entry of the Forth word NAME
//     set nm here  ,name ~  , id  , 0  , nm  , link
//     set link here  set id [ id 1 + ]
//   endmacro
//   macro word  entry ~ : ~ endmacro   \ when NAME is also a name here
//   word SWAP  over push push drop pop pop ;
//   entry +  : plus  + ;              \ "+" is an opcode here: another name
//   : loop  5 for dup next ;  : wait  top: @b -if top ;
//
// The ROM images are assembled with the same notation in ROM mode: the image
// area is the ROM's, 0x8000 upward, and the text ends with EOT and no start.
// =========================================================================
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace f18 {

enum AsmError : int32_t {
  ASM_OK = 0,
  ERR_NAME_TOO_LONG = 1,
  ERR_COMMENT_OPEN = 2,
  ERR_BAD_NAME = 3,
  ERR_DEFINED = 4,
  ERR_NAMES_FULL = 5,
  ERR_NO_FIT = 6,
  ERR_NOT_OPCODE = 7,
  ERR_IN_MACRO = 8,
  ERR_MACRO_OPEN = 9,
  ERR_LABEL_DEFINED = 10,
  ERR_LABELS_FULL = 11,
  ERR_FOR = 12,
  ERR_UNEXT = 13,
  ERR_NOT_TARGET = 14,
  ERR_UNDEFINED = 15,
  ERR_NUMBER = 16,
  ERR_AMP = 17,
  ERR_AT_P = 18,
  ERR_MISSING = 19,
  ERR_MACRO_DEEP = 20,
  ERR_REFS_FULL = 21,
  ERR_NOT_VALUE = 22,
  ERR_NO_START = 23,
  ERR_START_NOT_WORD = 24,
  ERR_ADDRESS = 25,
  ERR_AFTER_START = 26,
};
constexpr int32_t ASM_ERROR_LAST = 26;

// The text of an error code; any other code gets the last row's text.
const char* asm_error_text(int32_t code);

// The assembler's limits, the same in the ROM (capsules/v4/rom/sym.f18 says
// them again; the build checks that both agree).
constexpr uint32_t ASM_NAME_MAX = 31;
constexpr uint32_t ASM_STRING_MAX = 255;
constexpr uint32_t ASM_LABELS_MAX = 32;
constexpr uint32_t ASM_REFS_MAX = 512;
constexpr uint32_t ASM_FOR_MAX = 8;
constexpr uint32_t ASM_MACRO_DEPTH = 8;
constexpr uint32_t ASM_BRACKET_MAX = 16;
constexpr uint32_t ASM_IMAGE_END = 16384;  // RAM image area 0..16383
constexpr uint32_t ASM_TABLES = 16384;     // the assembler's tables ...
constexpr uint32_t ASM_TABLES_END = 29216; // ... up to here
constexpr uint32_t ASM_POOL_BASE = 20388;  // names and macro bodies
constexpr uint32_t ASM_POOL_CELLS = ASM_TABLES_END - ASM_POOL_BASE;
constexpr uint32_t ASM_ROM_BASE = 0x8000;
constexpr uint32_t ASM_ROM_END = 0x9000;

// Kinds of name, as the ROM's table keeps them.
enum AsmKind : uint32_t {
  K_UNDEF = 0,  // referred to, not yet defined
  K_WORD = 1,
  K_CODE = 2,
  K_CONST = 3,
  K_VAR = 4,
  K_MACRO = 5,
  K_OP = 6,    // an opcode mnemonic; value: the opcode
  K_DIR = 7,   // a directive
  K_VAL = 8,   // here, & and [
  K_BOP = 9,   // - * or: operators of [ ]
  K_RES = 10,  // ~ and ]
};

struct AsmBuiltin {
  const char* name;
  uint32_t kind;
  uint32_t value;  // the opcode of a K_OP; 0 otherwise
};
// Every built-in name, in the order the ROM enters them.
extern const AsmBuiltin asm_builtins[];
extern const uint32_t asm_builtin_count;

// The text the host feeds: each source, a newline and FS; EOT at the end.
std::string asm_feed(const std::vector<std::string>& sources);

struct AsmSymbol {
  uint32_t kind;
  int64_t value;
};

struct AsmResult {
  int32_t error = 0;     // 0, or a code 1..26
  uint32_t line = 0;     // the error's line, from 0
  std::vector<int64_t> mem;       // 65536 cells: RAM, and the ROM area
  std::vector<uint8_t> written;   // 1 for each cell the text laid or stored
  uint32_t lowest = 0, highest = 0;  // the written range of the image area
  int64_t entry = -1;    // start's word (system mode)
  uint32_t pool_used = 0;  // table cells in use at the end
  std::map<std::string, AsmSymbol> symbols;  // the text's own names at the end
  uint64_t tokens = 0;   // tokens taken, from the text and from macro bodies
};

// The error of a run that used up its token budget (macros can make a short
// text long): not an error of the notation.
constexpr int32_t ASM_OUT_OF_BUDGET = -1;

// System mode: the text as the host ROM assembles it into RAM; with a
// budget, at most that many tokens.
AsmResult asm_system(const std::string& feed, uint64_t token_budget = 0);
// ROM mode: the text laid from 0x8000 upward; no start.
AsmResult asm_rom(const std::string& feed);

}  // namespace f18
