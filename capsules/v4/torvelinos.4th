The system's own words beyond FORTH-79: strings, dumps, the stack
pointer, the Q48.16 functions. Loaded into Hera.

Block 2069
\ Torvelinos: small words.              v4:torvelinos.4th
: NOP ;
: PAGE  27 EMIT ." [2J" 27 EMIT ." [H" ;
\ SP@ ( -- n ): the top cell's index, -1 for an empty stack.
: SP@  DEPTH 1- ;
\ SP! ( n -- ): n + 1 cells stay.
: SP!  DUP -1 < OVER DEPTH 4 - > OR 12 AND THROW
   BEGIN DEPTH OVER 2+ > WHILE NIP REPEAT DROP ;
: CFA ;  : LFA >LINK ;  : NFA >NAME ;  : PFA >BODY ;
\ TRAVERSE ( a n -- a' ): past a name's count byte and text.
: TRAVERSE  0> IF DUP C@ 31 AND + 1+ THEN ;
: SMUDGE  STATE @ 0= 7 AND THROW ;
: NUMBER ( a -- n 1 | 0 0 )  (NUMBER) IF 1 ELSE 0 0 THEN ;
: SAVE-SYSTEM  27 THROW ;
-->
Block 2070
\ Torvelinos: strings.
: COMPARE ( a1 u1 a2 u2 -- n )  ROT SWAP 2DUP - >R MIN
   0 ?DO OVER I + C@ OVER I + C@ - ?DUP IF 0< IF -1 ELSE 1
   THEN NIP NIP UNLOOP R> DROP EXIT THEN LOOP
   2DROP R> DUP IF 0< IF -1 ELSE 1 THEN THEN ;
: SEARCH ( a1 u1 a2 u2 -- a3 u3 f )
   DUP 0= IF 2DROP -1 EXIT THEN  2>R 2DUP
   BEGIN DUP R@ < 0= WHILE
     OVER R@ 2R@ COMPARE 0= IF 2SWAP 2DROP 2R> 2DROP -1 EXIT
   THEN
     1- SWAP 1+ SWAP REPEAT
   2DROP 2R> 2DROP 0 ;
: SCAN ( a u c -- a' u' ) >R BEGIN DUP IF OVER C@ R@ 255 AND <>
   ELSE 0 THEN
   WHILE 1- SWAP 1+ SWAP REPEAT R> DROP ;
-->
Block 2071
: SKIP ( a u c -- a' u' ) >R BEGIN DUP IF OVER C@ R@ 255 AND =
   ELSE 0 THEN
   WHILE 1- SWAP 1+ SWAP REPEAT R> DROP ;
-->
Block 2072
\ Torvelinos: DUMP.
\ H. ( n w -- ): n in w hexadecimal digits.
: H.  BASE @ >R HEX >R 0 <# R> 0 ?DO # LOOP #> TYPE R> BASE ! ;
\ DUMP ( a n -- ): 16 bytes a line, in hexadecimal and as text.
: DUMP  DUP 0< 12 AND THROW
   BEGIN DUP WHILE OVER 16 H. ." : "  DUP 16 MIN >R
     R@ 0 DO OVER I + C@ 2 H. SPACE LOOP
     16 R@ - 0 ?DO ."    " LOOP ."  |"
     R@ 0 DO OVER I + C@ DUP 32 127 WITHIN 0= IF DROP 46 THEN
   EMIT LOOP
     ." |" CR  R@ - SWAP R> + SWAP REPEAT 2DROP ;
-->
Block 2073
\ Torvelinos: Q48.16 e^x and ln x.
VARIABLE QX  VARIABLE QM  VARIABLE QC  VARIABLE QY
: Q.EXP ( x -- y )  DUP 0= IF DROP 65536 EXIT THEN
   DUP 1048575 U> IF DROP -1 EXIT THEN DUP QX ! DUP 65536 +
   SWAP
   11 2 DO QX @ Q.* I 65536 * Q./  SWAP OVER + SWAP
     DUP 50 U< IF LEAVE THEN LOOP  DROP ;
-->
Block 2074
: Q.LOG ( x -- y )  DUP 0= OVER 65536 = OR IF DROP 0 EXIT THEN
   0 SWAP BEGIN DUP 131071 U> WHILE 1 RSHIFT SWAP 1+ SWAP
   REPEAT
   BEGIN DUP 65536 U< WHILE 2* SWAP 1- SWAP REPEAT
   DUP QM !  DUP 65536 U> IF 65536 - ELSE DROP 0 THEN
   6 0 DO DUP Q.EXP DUP QC ! 0= IF LEAVE THEN
     QC @ QM @ U< IF QM @ QC @ - QC @ Q./ + THEN
     QC @ QM @ U> IF QC @ QM @ - QC @ Q./ 2DUP U> IF - ELSE
   2DROP 0 THEN THEN
     QM @ QC @ - ABS 100 < IF LEAVE THEN LOOP
   SWAP DUP 0> IF 65536 * 45426 Q.* + ELSE DUP 0< IF NEGATE
   65536 *
     45426 Q.* 2DUP U> IF - ELSE 2DROP 0 THEN ELSE DROP THEN
   THEN ;
-->
Block 2075
\ Torvelinos: square root, sine and cosine.
: Q.SQRT ( x -- y ) DUP 0= IF EXIT THEN DUP 65536 = IF EXIT
   THEN
   DUP QM !  1 RSHIFT 16384 +
   8 0 DO QM @ OVER Q./ OVER + 1 RSHIFT
     2DUP - ABS 10 < IF DROP UNLOOP EXIT THEN NIP LOOP ;
: Q.REDUCE ( a -- r )  411774 MOD
   BEGIN DUP 205887 > WHILE 411774 - REPEAT
   BEGIN DUP -205887 < WHILE 411774 + REPEAT ;
: Q.SIN ( a -- s )  Q.REDUCE DUP >R ABS DUP DUP Q.* QY ! DUP
   12 3 DO QY @ Q.* I I 1- * 65536 * Q./
     I 4 MOD 3 = IF SWAP OVER - SWAP ELSE SWAP OVER + SWAP THEN
     DUP 10 U< IF LEAVE THEN 2 +LOOP DROP R> 0< IF NEGATE THEN
   ;
-->
Block 2076
: Q.COS ( a -- c )  Q.REDUCE ABS DUP Q.* QY !  65536 65536
   11 2 DO QY @ Q.* I I 1- * 65536 * Q./
     I 4 MOD 2 = IF SWAP OVER - SWAP ELSE SWAP OVER + SWAP THEN
     DUP 10 U< IF LEAVE THEN 2 +LOOP DROP ;
-->
Block 2077
\ Torvelinos: more of the other system's words.
: LINK> ( a -- xt )  @ ;
: INTERPRET  0 STATE ! ;
: [LITERAL] ; IMMEDIATE
: (ABORT") ( f a n -- )  ROT IF TYPE CR ABORT ELSE 2DROP THEN ;
: REBOOT ( a n -- )  27 THROW ;
-->
Block 2078
\ Torvelinos: SEE.
\ NAME? ( x -- a n -1 | 0 ): the name of the word at x.
: NAME?  DUP 5 < IF DROP 0 EXIT THEN  DUP 2 - CELLS @
   DUP 0> OVER 29216 < AND 0= IF 2DROP 0 EXIT THEN
   DUP CELLS C@ DUP 32 < 0= IF DROP 2DROP 0 EXIT THEN
   2DUP 4 / 1+ + 4 + 3 PICK = IF ROT DROP SWAP CELLS 1+ SWAP -1
   ELSE 2DROP DROP 0 THEN ;
\ The opcodes' names, six characters each.
CREATE OPS 192 ALLOT
: OP! ( a n i -- )  6 * OPS + 2DUP C! 1+ SWAP CMOVE ;
S" ;" 0 OP! S" ex" 1 OP! S" jump" 2 OP! S" call" 3 OP!
S" unext" 4 OP! S" next" 5 OP! S" if" 6 OP! S" -if" 7 OP!
S" @p" 8 OP! S" @+" 9 OP! S" @b" 10 OP! S" @" 11 OP!
S" !p" 12 OP! S" !+" 13 OP! S" !b" 14 OP! S" !" 15 OP!
S" +*" 16 OP! S" 2*" 17 OP! S" 2/" 18 OP! S" inv" 19 OP!
-->
Block 2079
S" +" 20 OP! S" and" 21 OP! S" xor" 22 OP! S" drop" 23 OP!
S" dup" 24 OP! S" pop" 25 OP! S" over" 26 OP! S" a" 27 OP!
S" nop" 28 OP! S" push" 29 OP! S" b!" 30 OP! S" a!" 31 OP!
: .OP ( op -- )  6 * OPS + COUNT TYPE SPACE ;
\ ( w k -- op ), ( k -- mask ): a slot's opcode, its bits.
: SLOT  5 * 27 SWAP - RSHIFT 31 AND ;
: MASK  5 * 27 SWAP - 1 SWAP LSHIFT 1- ;
: .TARGET ( t -- )  DUP NAME? IF TYPE DROP ELSE . THEN ;
VARIABLE SEE-P  VARIABLE SEE-L  VARIABLE SEE-END
\ ( t -- ): the string a string's run time has after its call.
: .STR  SEE-L @ CELLS COUNT 2DUP 34 EMIT TYPE 34 EMIT
   NIP 4 / 1+ SEE-L +! ;
\ ( w k op -- ): a branch in slot k: its kind and target.
-->
Block 2080
: .BRANCH  DUP .OP  >R MASK AND  R> 2 = OVER (EXIT) = AND
   IF DROP ." ;" 1 SEE-END ! ELSE DUP .TARGET (STRING?) IF
   SPACE .STR
   THEN THEN SPACE ;
\ ( w -- ): one instruction word, its literals after it.
: .IWORD  6 0 DO DUP I SLOT
     DUP 8 = IF DROP SEE-L @ CELLS @ . 1 SEE-L +! ELSE
     DUP 1 8 WITHIN IF OVER I ROT .BRANCH LEAVE ELSE
     DUP 28 = IF DROP ELSE DUP .OP 0= IF 1 SEE-END ! LEAVE THEN
     THEN THEN THEN
   LOOP DROP ;
\ SEE name: the word's code, calls by name.
-->
Block 2081
: SEE  ' DUP NAME? IF ." : " TYPE ELSE ." : ?" THEN CR
   DUP CELLS @ 134217727 AND (ENTER) = IF 1+ THEN
   SEE-P !  0 SEE-END !  0
   BEGIN SEE-END @ 0= OVER 64 < AND SEE-P @ 29216 < AND WHILE
     SEE-P @ 1+ SEE-L !  2 SPACES  SEE-P @ CELLS @ .IWORD CR
     SEE-L @ SEE-P !  1+ REPEAT DROP ;
