The FORTH-79 words that the node system's sources leave to Forth,
as colon definitions. Loaded into Hera and into every node born.

Block 2049
\ FORTH-79: strings and number conversion.  v4:forth79.4th
\ -TRAILING ( a u -- a u' ): without the trailing blanks.
: -TRAILING  BEGIN DUP IF 2DUP + 1- C@ BL = ELSE 0 THEN
   WHILE 1- REPEAT ;
\ DIGIT? ( c -- n -1 | 0 ): a digit in BASE.
: DIGIT?  DUP 48 58 WITHIN IF 48 - ELSE DUP 65 91 WITHIN
   IF 55 - ELSE DUP 97 123 WITHIN IF 87 - ELSE DROP -1
   THEN THEN THEN  DUP 0< OVER BASE @ < 0= OR
   IF DROP 0 ELSE -1 THEN ;
\ ( d n -- d' ): d times BASE, plus n.
: D*B+  >R BASE @ * SWAP BASE @ UM* ROT + R> 0 D+ ;
\ CONVERT ( d a -- d' a' ): the digits from a+1 into d.
: CONVERT  DEPTH 3 < 1 AND THROW
   BEGIN 1+ DUP >R C@ DIGIT? WHILE D*B+ R> REPEAT R> ;
-->
Block 2050
\ FORTH-79: the double-number words not in the sources.
: 2ROT ( d1 d2 d3 -- d2 d3 d1 )  2>R 2SWAP 2R> 2SWAP ;
: DU< ( ud1 ud2 -- f ) ROT 2DUP = IF 2DROP U< ELSE U> NIP NIP
   THEN ;
