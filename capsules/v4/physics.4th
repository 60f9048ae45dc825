v4:physics.4th: the physics words of every v4 node.

Each word asks the node's kernel for one physics request, numbered from -21
down to -42: freezing and heating words, inference over node RAM and over
the traced words, the heat of a word by its address (ENTROPY@), the hottest
words, and the L8 card. KERNEL-WORD makes a word whose whole body is the
store of its number into port 0; the kernel serves the request on the
node's data stack.

Stack effects (baddr u: a name by byte address and length; d: a double):
  FREEZE-WORD UNFREEZE-WORD ( baddr u -- )   FROZEN? ( baddr u -- flag )
  HEAT! ( n baddr u -- )   HEAT@ ( baddr u -- n )
  Q.VARIANCE INFER-DECAY-SLOPE ( addr u -- d )
  INFER-WINDOW-WIDTH ( addr u -- n )   INFER-RUN ( -- )
  INFER-WINDOW@ ( -- u )   INFER-DECAY@ INFER-VARIANCE@ INFER-FIT@ ( -- d )
  INFER-EARLY-EXIT@ ( -- flag )   ENTROPY@ ( addr -- n )
  ENTROPY! ( n addr -- )   RESET-ENTROPY ( -- )   (HOT#) ( -- n )
  (HOT) ( i -- xt heat )   (XT-HEAT) ( xt -- n )
  L8-CARD@ ( -- card changes )   L8-HOLD ( card -- ), -1 releases

Text before the first block line is not loaded.

Block 4090
-21 KERNEL-WORD FREEZE-WORD  -22 KERNEL-WORD UNFREEZE-WORD
-23 KERNEL-WORD FROZEN?  -24 KERNEL-WORD HEAT!
-25 KERNEL-WORD HEAT@  -26 KERNEL-WORD Q.VARIANCE
-27 KERNEL-WORD INFER-DECAY-SLOPE
-28 KERNEL-WORD INFER-WINDOW-WIDTH  -29 KERNEL-WORD INFER-RUN
-30 KERNEL-WORD INFER-WINDOW@  -31 KERNEL-WORD INFER-DECAY@
-32 KERNEL-WORD INFER-VARIANCE@  -33 KERNEL-WORD INFER-FIT@
-34 KERNEL-WORD INFER-EARLY-EXIT@  -35 KERNEL-WORD ENTROPY@
-36 KERNEL-WORD ENTROPY!  -37 KERNEL-WORD RESET-ENTROPY
-38 KERNEL-WORD (HOT#)  -39 KERNEL-WORD (HOT)
-40 KERNEL-WORD (XT-HEAT)  -41 KERNEL-WORD L8-CARD@
-42 KERNEL-WORD L8-HOLD
