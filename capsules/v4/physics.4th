The physics requests: heat, freezing, inference, entropy, the hottest
words and the L8 card, each a kernel word (requests -21 to -42).

Block 2129
\ Physics: words of the node's heat.        v4:physics.4th
\ By a word's name ( baddr u -- ... ).
-21 KERNEL-WORD FREEZE-WORD  -22 KERNEL-WORD UNFREEZE-WORD
-23 KERNEL-WORD FROZEN?      -24 KERNEL-WORD HEAT!
-25 KERNEL-WORD HEAT@
\ Inference over u cells of RAM at addr.
-26 KERNEL-WORD Q.VARIANCE   -27 KERNEL-WORD INFER-DECAY-SLOPE
-28 KERNEL-WORD INFER-WINDOW-WIDTH
\ Inference over the traced words' heat, and its results.
-29 KERNEL-WORD INFER-RUN    -30 KERNEL-WORD INFER-WINDOW@
-31 KERNEL-WORD INFER-DECAY@ -32 KERNEL-WORD INFER-VARIANCE@
-33 KERNEL-WORD INFER-FIT@   -34 KERNEL-WORD INFER-EARLY-EXIT@
\ ( xt -- n ), ( n xt -- ), ( -- ): a word's heat as entropy.
-35 KERNEL-WORD ENTROPY@     -36 KERNEL-WORD ENTROPY!
-37 KERNEL-WORD RESET-ENTROPY
-->
Block 2130
\ Physics: the hottest words and the L8 card.
-38 KERNEL-WORD (HOT#)       -39 KERNEL-WORD (HOT)
-40 KERNEL-WORD (XT-HEAT)    -41 KERNEL-WORD L8-CARD@
-42 KERNEL-WORD L8-HOLD
\ HOT: the hottest words, hottest first, with their heat. The
\ list changes as HOT runs (its calls heat words, the tick cools
\ others): a place past the end gives 0 0 and is skipped.
: HOT (HOT#) 0 ?DO I (HOT) OVER IF SWAP >NAME COUNT TYPE SPACE .
   CR ELSE 2DROP THEN LOOP ;
