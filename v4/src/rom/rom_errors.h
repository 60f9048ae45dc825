// The codes the ROM leaves in (FAILED) when a source does not assemble, and
// their texts: one table for the engine that reports them and for the
// cross-assembler, which reports the same error on the same line. Entry 0
// is the text for any code outside 1..26.
#pragma once

#include <stdint.h>

constexpr uint32_t V4_ROM_ERROR_CODE_COUNT = 26;

constexpr const char* V4_ROM_ERROR_TEXT[V4_ROM_ERROR_CODE_COUNT + 1] = {
    "an error the ROM has no words for",
    "name too long",
    "comment not closed",
    "cannot be used as a name",
    "already defined",
    "too many names",
    "does not fit: memory is full, or a branch cannot reach",
    "not an opcode the packer takes there",
    "not allowed in a macro",
    "macro without endmacro, or endmacro without macro",
    "label already defined in this word",
    "too many labels in one word",
    "FOR nested too deep, NEXT or UNEXT without FOR, or FOR without NEXT",
    "FOR ... UNEXT must fit one instruction word and hold no literal",
    "not something to branch to",
    "never defined",
    "number does not fit a cell",
    "& needs a word that is already defined",
    "write the number, not @p",
    "a name, a target, a value or a string is missing",
    "macros nested too deep",
    "too many unresolved branches",
    "not a value",
    "the source ended with no start",
    "start of something not a word",
    "address out of range",
    "text after start",
};
