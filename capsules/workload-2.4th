
Block 2420
( workload-2: dictionary lookups. 300 rounds of 11 lookups by name  )
( through NAME>XT, one of a name no word has; prints how many were  )
( made and found. NAME>XT is Hera's: elsewhere it says so.          )
S" sdk.4th" EXEC
FIND NAME>XT CONSTANT W2-NAME>XT
: W2-FIND ( addr n -- 0|1 ) W2-NAME>XT EXECUTE 0<> 1 AND ;
: W2-ROUND ( -- found )
  S" DUP" W2-FIND S" SWAP" W2-FIND + S" OVER" W2-FIND + S" ROT" W2-FIND +
  S" DROP" W2-FIND + S" BLOCK" W2-FIND + S" EMIT" W2-FIND + S" TYPE" W2-FIND +
  S" HERE" W2-FIND + S" CAPSULE-COUNT" W2-FIND + S" NO-SUCH-WORD" W2-FIND + ;
: W2-RUN ( rounds -- )
  W2-NAME>XT FOUND? IF
    0 OVER 0 ?DO W2-ROUND + LOOP
    ." workload-2: " SWAP 11 * .N ."  dictionary lookups, " .N ."  found" CR
  ELSE DROP ." workload-2: NAME>XT is not in this VM, no lookups made" CR THEN ;
300 W2-RUN
