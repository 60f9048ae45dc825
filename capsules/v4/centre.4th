The centre: births and wiring of other nodes. Loaded into Hera.
A child is placed by the kernel, wired to a free port of its parent
(the child's port 1), fed the nucleus word by word, reported, told
who it is, and given the FORTH-79 words.

Block 2089
\ Centre 1/3: the fabric requests.              v4:centre.4th
-6 KERNEL-WORD NODE-ME        -7 KERNEL-WORD NODE-BORN
-8 KERNEL-WORD NODE-WIRE      -9 KERNEL-WORD NODE-UNWIRE
-13 KERNEL-WORD NODE-PARITY   -14 KERNEL-WORD CAPSULE-OPEN
-15 KERNEL-WORD CAPSULE-CELL  -16 KERNEL-WORD CAPSULE-LINE
-17 KERNEL-WORD NODE-CHILD    -18 KERNEL-WORD NODE-PLACE
\ Ports 0 (the kernel) and 1 (toward the parent) are taken.
VARIABLE PORTS-USED  3 PORTS-USED !
: FREE-PORT ( -- port | -1 )  -1  8 2 DO
   PORTS-USED @ 1 I LSHIFT AND 0= IF DROP I LEAVE THEN LOOP ;
: TAKE-PORT ( port -- )
   1 SWAP LSHIFT PORTS-USED @ OR PORTS-USED ! ;
: GIVE-PORT ( port -- )
   1 SWAP LSHIFT INVERT PORTS-USED @ AND PORTS-USED ! ;
-->
Block 2090
\ Centre 2/3: the nucleus and the first words to a child.
\ FEED ( port -- ): the nucleus, word by word, to the port.
: FEED  >R S" v4:nucleus-64.f18" CAPSULE-OPEN
   0= ABORT" no nucleus"
   BEGIN CAPSULE-CELL WHILE R@ >PORT REPEAT DROP R> DROP ;
\ The line that tells a child who it is and where its parent is.
CREATE HELLO 100 ALLOT  VARIABLE HELLO#
: H+ ( a n -- )
   DUP >R HELLO HELLO# @ + SWAP CMOVE R> HELLO# +! ;
: N+ ( n -- ) 0 <# #S #> H+ ;
: HELLO-LINE ( id -- a n )  0 HELLO# !  N+ S"  (ME) !  " H+
   (ME) @ N+ S"  (CONSOLE) !  " H+
   (ME) @ N+ S"  1 ROUTE" H+  HELLO HELLO# @ ;
-->
Block 2091
\ Centre 3/3: births.
\ BIRTH ( id -- ): a new node of that id, a child of this one.
: BIRTH  FREE-PORT DUP 0< ABORT" no free port"  >R
   DUP NODE-BORN DUP 0< ABORT" the kernel gave no place"
   NODE-ME R@ ROT 1 NODE-WIRE 0= ABORT" not wired"
   R@ TAKE-PORT  R@ FEED
   DUP NODE-PLACE OVER NODE-PARITY
   DUP HELLO-LINE 0 R@ (TELL) 1 <> ABORT" it did not start"
   DUP R@ ROUTE
   S" INCLUDE v4:forth79.4th" ROT TELL
   1 <> ABORT" no FORTH-79"  R> DROP ;
